// sorvano-desktop: the X11 desktop services from the command line.
//
//   sorvano-desktop type TEXT           types the text into the focused window
//   sorvano-desktop paste TEXT          pastes it (the clipboard comes back afterwards)
//   sorvano-desktop replace N TEXT      replaces the N characters before the cursor
//   sorvano-desktop frontmost           prints the application in front as JSON
//   sorvano-desktop hotkey-probe [--key-code N] [--modifiers M] [--toggle]
//                                       prints every hot-key callback until interrupted
//   sorvano-desktop context             prints the context read around the cursor of the window in
//                                       front, as JSON with its formatter snippet
//   sorvano-desktop correction-watch TEXT [--delay S]
//                                       inserts the text, waits S seconds (5) for the user's edit and
//                                       prints the correction record stored and any entry learned
//
// Insertion verbs print "inserted" or "not inserted" and exit with 0 or 1.

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

#include "ContextVerbs.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/HotkeyManager.hpp"
#include "Desktop/TextInjectionService.hpp"
#include "Desktop/X11Keyboard.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Support/DisplayCheck.hpp"

namespace {

using namespace sorvano;

constexpr const char* usageText =
    "usage: sorvano-desktop type TEXT | paste TEXT | replace N TEXT | frontmost |\n"
    "       hotkey-probe [--key-code N] [--modifiers M] [--toggle] | context |\n"
    "       correction-watch TEXT [--delay SECONDS]\n";

int usage() {
    std::cerr << usageText;
    return 2;
}

std::optional<uint64_t> number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno || !end || *end || text[0] == '-') return std::nullopt;
    return value;
}

int insert(QApplication& app, const std::string& verb, int argc, char** argv) {
    auto detector = std::make_shared<FrontmostAppDetector>();
    auto keyboard = std::make_shared<X11Keyboard>();
    TextInjectionCollaborators collaborators;
    collaborators.keyboard = verb == "paste" ? std::shared_ptr<KeyboardPosting>(std::make_shared<PasteOnlyKeyboard>(keyboard))
                                             : keyboard;
    const auto service = TextInjectionService::create(detector, collaborators);
    bool inserted = false;
    if (verb == "replace") {
        if (argc != 4) return usage();
        const auto count = number(argv[2]);
        if (!count || *count > INT64_MAX) return usage();
        inserted = service->replaceLastInjection(static_cast<int64_t>(*count), argv[3]);
    } else {
        if (argc != 3) return usage();
        inserted = service->inject(argv[2]);
    }
    const auto& report = service->lastReport();
    if (inserted) {
        std::cout << "inserted (" << (service->lastUsedMethod() == InjectionMethod::clipboard ? "pasted" : "typed")
                  << ")" << std::endl;
    } else {
        std::cout << "not inserted";
        if (!report.problem.empty()) std::cout << ": " << report.problem;
        if (report.arrivedCharacters > 0)
            std::cout << " (" << report.arrivedCharacters << " of " << report.totalCharacters
                      << " characters arrived)";
        std::cout << std::endl;
    }
    // A paste leaves the clipboard's restore behind: it runs on this event loop.
    QTimer::singleShot(collaborators.restoreDelay + std::chrono::milliseconds(200), &app, &QApplication::quit);
    app.exec();
    return inserted ? 0 : 1;
}

int frontmost() {
    const auto app = FrontmostAppDetector().currentFrontmostApp();
    if (!app) {
        std::cout << "none" << std::endl;
        return 1;
    }
    std::cout << nlohmann::json(*app).dump() << std::endl;
    return 0;
}

int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

int hotkeyProbe(QApplication& app, int argc, char** argv) {
    uint32_t keyCode = 0;
    uint64_t modifiers = 0;
    bool toggle = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--key-code" || arg == "--modifiers") && i + 1 < argc) {
            const auto value = number(argv[++i]);
            if (!value || (arg == "--key-code" && *value > UINT32_MAX)) return usage();
            if (arg == "--key-code") keyCode = static_cast<uint32_t>(*value);
            else modifiers = *value;
        } else if (arg == "--toggle") {
            toggle = true;
        } else {
            return usage();
        }
    }
    HotkeyManager manager;
    manager.onRecordingToggle = [](bool recording) {
        std::cout << "onRecordingToggle " << (recording ? "true" : "false") << std::endl;
    };
    manager.onRegistrationIssue = [](const std::string& message) {
        std::cout << "onRegistrationIssue " << message << std::endl;
    };
    manager.mode = toggle ? HotkeyMode::toggle : HotkeyMode::pushToTalk;
    manager.registerHotkey(keyCode, modifiers);
    std::cout << "listening for " << hotkeyDisplayString(keyCode, modifiers) << std::endl;

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QApplication::quit);
    app.exec();
    manager.unregister();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "--help" || verb == "-h") {
        std::cout << usageText;
        return 0;
    }
    static const std::set<std::string> verbs{"type", "paste", "replace", "frontmost", "hotkey-probe", "context",
                                             "correction-watch"};
    if (!verbs.count(verb)) return usage();
    if (const auto reason = displayUnavailableReason()) {
        std::cerr << "sorvano-desktop: " << *reason << "\n";
        return 1;
    }
    if (verb == "frontmost") return argc == 2 ? frontmost() : usage();
    QApplication app(argc, argv);
    if (verb == "type" || verb == "paste" || verb == "replace") return insert(app, verb, argc, argv);
    if (verb == "hotkey-probe") return hotkeyProbe(app, argc, argv);
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (verb == "context") return desktop::runContextVerb(rest);
    if (verb == "correction-watch") return desktop::runCorrectionWatchVerb(rest);
    return usage();
}
