#pragma once
// The GTK3 context window of tests/fixtures (python3-gi), started on the test's X server and
// accessibility bus; gone with the object.

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AccessibilityBus.hpp"
#include "Progress.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

class GtkContextWindow {
public:
    GtkContextWindow(const std::string& display, const AccessibilityBus& bus, const std::vector<std::string>& args) {
        std::vector<std::string> argv{systemPython(), (fixturesDir() / "context_window.py").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        EnvironmentOverrides env = bus.environment();
        env.emplace_back("DISPLAY", display);
        env.emplace_back("GDK_BACKEND", "x11");
        env.emplace_back("NO_AT_BRIDGE", "0");
        pid_ = spawnProcess(argv, env, dir_ / "window.log");
        // The window says "ready" once it is active with its field focused; a reader finds it once
        // its toolkit has also registered it on the accessibility bus.
        ready_ = waitForLines("ready\n", 1) && bus.waitForApplication(pid_);
    }
    ~GtkContextWindow() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        stopProcess(pid_);
    }
    GtkContextWindow(const GtkContextWindow&) = delete;
    GtkContextWindow& operator=(const GtkContextWindow&) = delete;

    bool ready() const { return ready_; }
    /// Has the window change every text it shows and add a label; true once it has.
    bool change() {
        if (pid_ <= 0 || ::kill(pid_, SIGUSR1) != 0) return false;
        return waitForLines("changed\n", ++changes_);
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return fileTail(dir_ / "window.log", 2000); }

private:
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

    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    size_t changes_ = 0;
};

}  // namespace sorvano::test
