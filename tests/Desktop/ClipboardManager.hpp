#pragma once
// A clipboard manager on the test's X server, and the clipboard as another client reads it. Include
// after Qt (it includes Xlib).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "TypingTargets.hpp"

namespace sorvano::test {

/// What `xclip -o` reads of the clipboard (the target's data; its text when no target is named),
/// while this process keeps serving its own clipboards; none when nobody answers with it.
inline std::optional<std::string> clipboardData(const std::string& display, const std::string& target = {}) {
    std::vector<std::string> argv{"xclip", "-o", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    auto run = runServing(argv, {{"DISPLAY", display}});
    if (run.status != 0) return std::nullopt;
    return std::move(run.output);
}

/// parcellite with its default settings in a home of its own, so the user's settings and history
/// stay out; gone with the object. As the managers of the desktops do, it fetches every new
/// clipboard as it appears (it asks twice a second), and takes a clipboard that nobody owns with the
/// last text it fetched.
class ClipboardManager {
public:
    explicit ClipboardManager(const std::string& display) : display_(display) {
        const std::string home = dir_.path().string();
        pid_ = spawnProcess({"parcellite"},
                            {{"DISPLAY", display}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/config"},
                             {"XDG_DATA_HOME", home + "/data"}, {"XDG_CACHE_HOME", home + "/cache"},
                             {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}},
                            dir_ / "parcellite.log");
        ready_ = pid_ > 0 && pumpUntil([&] { return hasWindow(); });
    }
    ~ClipboardManager() { stopProcess(pid_); }
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return fileTail(dir_ / "parcellite.log"); }

    /// Whether the manager has taken the text into its history: it fetched it.
    bool recorded(const std::string& text) const {
        std::ifstream in(dir_ / "data" / "parcellite" / "history", std::ios::binary);
        const std::string history((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return history.find(text) != std::string::npos;
    }

    /// The user copies `text` in a program that quits once the manager has it: the manager keeps
    /// the text, and it is the clipboard from then on. False when the manager does not run or did
    /// not take it.
    bool keepCopied(const std::string& text) {
        if (!ready_) return false;
        const auto file = dir_ / "copied.txt";
        std::ofstream(file, std::ios::binary) << text;
        const pid_t copier = spawnProcess({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
                                          {{"DISPLAY", display_}}, dir_ / "xclip.log");
        if (copier < 0) return false;
        const bool copied = pumpUntil([&] { return recorded(text) && clipboardData(display_) == text; });
        const Window copierWindow = owner();
        stopProcess(copier);
        return copied && pumpUntil([&] { return owner() != copierWindow && clipboardData(display_) == text; });
    }

private:
    Window owner() const {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return None;
        const Window window = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
        XCloseDisplay(display);
        return window;
    }

    /// Whether a window of parcellite is on the server.
    bool hasWindow() const {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return false;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        bool found = false;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XClassHint hint{};
                if (!XGetClassHint(display, children[i], &hint)) continue;
                found = hint.res_class && std::string(hint.res_class) == "Parcellite";
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
            if (children) XFree(children);
        }
        XCloseDisplay(display);
        return found;
    }

    std::string display_;
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace sorvano::test
