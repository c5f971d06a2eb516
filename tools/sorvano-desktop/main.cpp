// sorvano-desktop: the X11 desktop services from the command line.
//
//   sorvano-desktop type TEXT           types the text into the focused window
//   sorvano-desktop paste TEXT          pastes it (the clipboard, or the primary selection for xterm
//                                       and its kin, comes back afterwards, served by a keeper process
//                                       of ours until another program takes it)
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
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ContextVerbs.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/X11Clipboard.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Shared/BrokenPipes.hpp"
#include "Support/DisplayCheck.hpp"
#include "TerminalText.hpp"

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

/// What an insertion leaves to serve or give back after the command has returned: the selections a
/// paste takes and gives back (the clipboard and the primary selection), and the keyboard whose spare
/// keycodes go back once the window has read the keys typed on them.
struct Leftovers {
    std::shared_ptr<X11Keyboard> keyboard = std::make_shared<X11Keyboard>();
    std::shared_ptr<X11Clipboard> clipboard = std::make_shared<X11Clipboard>();
    std::shared_ptr<X11Clipboard> primary =
        std::make_shared<X11Clipboard>(std::string(), std::chrono::milliseconds(2000), "PRIMARY");
};

int insert(QApplication& app, const std::string& verb, int argc, char** argv, const Leftovers& leftovers) {
    auto detector = std::make_shared<FrontmostAppDetector>();
    const auto& keyboard = leftovers.keyboard;
    TextInjectionCollaborators collaborators;
    collaborators.clipboard = leftovers.clipboard;
    collaborators.primarySelection = leftovers.primary;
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
        if (!report.problem.empty()) std::cout << ": " << terminalText(report.problem);
        if (report.arrivedCharacters > 0)
            std::cout << " (the keys of " << report.arrivedCharacters << " of " << report.totalCharacters
                      << " characters were sent)";
        std::cout << std::endl;
    }
    // A paste leaves the clipboard's restore behind: it runs on this event loop.
    QTimer::singleShot(collaborators.restoreDelay + std::chrono::milliseconds(200), &app, &QApplication::quit);
    app.exec();
    return inserted ? 0 : 1;
}

/// Copies what the child writes to each pipe onto our own output and error until it closes both.
void relay(int output, int error) {
    pollfd fds[2] = {{output, POLLIN, 0}, {error, POLLIN, 0}};
    const int to[2] = {STDOUT_FILENO, STDERR_FILENO};
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t written = ::write(to[i], buffer + done, static_cast<size_t>(n - done));
                if (written <= 0) break;
                done += written;
            }
        }
    }
}

/// The insertion verbs. What an insertion leaves behind outlives the command: a child gives the
/// keyboard's spare keycodes back once the window has read the keys typed on them, and serves the
/// selections a paste gave back where no keeper process could hold them (as clipboard tools do), until
/// another program takes them. The child is made before any thread exists and reports its output and
/// status through pipes.
int insertAndKeepTheClipboard(const std::string& verb, int argc, char** argv) {
    int output[2], error[2], status[2];
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
        ::close(output[1]);
        ::close(error[1]);
        ::close(status[1]);
        relay(output[0], error[0]);
        unsigned char code = 1;
        if (::read(status[0], &code, 1) != 1) code = 1;
        return code;
    }
    ::close(output[0]);
    ::close(error[0]);
    ::close(status[0]);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(error[1], STDERR_FILENO);
    ::close(output[1]);
    ::close(error[1]);
    int code = 1;
    std::optional<Leftovers> leftovers;
    {
        QApplication app(argc, argv);
        leftovers.emplace();
        code = insert(app, verb, argc, argv, *leftovers);
    }
    std::cout.flush();
    std::cerr.flush();
    const unsigned char byte = static_cast<unsigned char>(code);
    [[maybe_unused]] const auto written = ::write(status[1], &byte, 1);
    ::close(status[1]);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The keyboard gives its keycodes back as soon as the window shows it read the keys, or has gone,
    // while the display's insertions are its own: another insertion may be typing with them. Kept
    // bound otherwise, with the windows recorded, for the next keyboard to give back.
    leftovers->keyboard->waitForReaders(std::chrono::minutes(1));
    if (InsertionLock lock; lock.acquire(TextInjectionCollaborators{}.insertionWaitLimit)) leftovers->keyboard.reset();
    // Each selection is served on its own thread while the other is waited for; what went out in
    // increments to whoever took it (a clipboard manager) is seen through first.
    for (const auto& selection : {leftovers->clipboard, leftovers->primary}) {
        if (selection->holdsLastWrite()) selection->waitUntilTaken();
        selection->finishTransfers();
    }
    std::_Exit(0);
}

int frontmost() {
    const auto app = FrontmostAppDetector().currentFrontmostApp();
    if (!app) {
        std::cout << "none" << std::endl;
        return 1;
    }
    // Window classes and desktop entries are whatever their programs set.
    std::cout << terminalJSON(nlohmann::json(*app)) << std::endl;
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
        std::cout << "onRegistrationIssue " << terminalText(message) << std::endl;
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
    // Before any thread: a reader of the output that has gone must not end the tool before it gives
    // the clipboard back or stores a correction it learned.
    surviveBrokenPipes();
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
    if (verb == "type" || verb == "paste" || verb == "replace") return insertAndKeepTheClipboard(verb, argc, argv);
    QApplication app(argc, argv);
    if (verb == "hotkey-probe") return hotkeyProbe(app, argc, argv);
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (verb == "context") return desktop::runContextVerb(rest);
    if (verb == "correction-watch") return desktop::runCorrectionWatchVerb(rest);
    return usage();
}
