#pragma once
// The context windows of tests/fixtures, started on the test's X server and accessibility bus: the
// GTK3 one (python3-gi) and a PyQt6 line edit; gone with the object.

#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AccessibilityBus.hpp"
#include "Progress.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

/// A fixture script's window that says "ready" once it is active with its field focused; a reader
/// finds it once its toolkit has also registered it on the accessibility bus.
class ContextScriptWindow {
public:
    ContextScriptWindow(const std::string& script, const std::string& display, const AccessibilityBus& bus,
                        const std::vector<std::string>& args, const EnvironmentOverrides& toolkit) {
        std::vector<std::string> argv{systemPython(), (fixturesDir() / script).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        EnvironmentOverrides env = bus.environment();
        env.emplace_back("DISPLAY", display);
        env.insert(env.end(), toolkit.begin(), toolkit.end());
        pid_ = spawnProcess(argv, env, dir_ / "window.log");
        ready_ = waitForLines("ready\n", 1) && bus.waitForApplication(pid_);
    }
    ~ContextScriptWindow() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        stopProcess(pid_);
    }
    ContextScriptWindow(const ContextScriptWindow&) = delete;
    ContextScriptWindow& operator=(const ContextScriptWindow&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return fileTail(dir_ / "window.log", 2000); }

protected:
    /// Waits until the log holds `count` lines `line`, for as long as the window gets on.
    bool waitForLines(const std::string& line, size_t count) const {
        const auto logged = [&] {
            std::ifstream log(dir_ / "window.log");
            std::stringstream content;
            content << log.rdbuf();
            std::string text = content.str();
            size_t found = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++found;
            return found >= count;
        };
        return pid_ > 0 && waitWhileProgressing(logged, Progress().process(pid_).file(dir_ / "window.log"));
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/// The GTK3 context window (tests/fixtures/context_window.py).
class GtkContextWindow : public ContextScriptWindow {
public:
    GtkContextWindow(const std::string& display, const AccessibilityBus& bus, const std::vector<std::string>& args)
        : ContextScriptWindow("context_window.py", display, bus, args, {{"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "0"}}) {}

    /// Has the window change every text it shows and add a label; true once it has.
    bool change() {
        if (pid() <= 0 || ::kill(pid(), SIGUSR1) != 0) return false;
        return waitForLines("changed\n", ++changes_);
    }

private:
    size_t changes_ = 0;
};

/// A PyQt6 line edit (tests/fixtures/qt_completion_field.py) holding `text`, with the caret after its
/// first `caret` characters (its end when none); `unnamed`, made with no application name, so that its
/// window has no WM_CLASS. Qt's adaptor answers only with accessibility forced on, as a Qt application
/// does under a screen reader's desktop.
class Qt6LineField : public ContextScriptWindow {
public:
    Qt6LineField(const std::string& display, const AccessibilityBus& bus, const std::string& text,
                 std::optional<int> caret = std::nullopt, bool unnamed = false)
        : ContextScriptWindow("qt_completion_field.py", display, bus, arguments(text, caret, unnamed),
                              {{"QT_QPA_PLATFORM", "xcb"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}) {}

private:
    static std::vector<std::string> arguments(const std::string& text, std::optional<int> caret, bool unnamed) {
        std::vector<std::string> args{"6", text};
        if (caret) args.push_back("--caret=" + std::to_string(*caret));
        if (unnamed) args.push_back("--unnamed");
        return args;
    }
};

}  // namespace sorvano::test
