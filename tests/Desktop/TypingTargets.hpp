#pragma once
// Windows of other toolkits that desktop tests type and paste into: a GTK3 field and an xterm, each
// on the test's X server and gone with its object; and programs run while this process keeps
// serving its clipboard. Include after Qt (it includes Xlib).

#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

/// Waits while the GUI thread keeps serving the clipboard (targets fetch pastes from us).
inline bool pumpUntil(const std::function<bool()>& condition, int limitMs = 15000) {
    return QTest::qWaitFor(condition, limitMs);
}

/// How a program run to its end ended, and what it printed (both outputs).
struct ServedRun {
    int status = -1;
    std::string output;
};

/// Runs a program (an X client, one of our tools) to its end while this process keeps answering it;
/// one still running after `limitMs` is stopped.
inline ServedRun runServing(const std::vector<std::string>& argv, const EnvironmentOverrides& environment = {},
                            int limitMs = 15000) {
    TempDir dir;
    ServedRun run;
    const pid_t pid = spawnProcess(argv, environment, dir / "out");
    if (pid < 0) return run;
    int status = 0;
    if (pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limitMs))
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else
        stopProcess(pid);
    std::ifstream in(dir / "out", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    run.output = all.str();
    return run;
}

/// Whether the keyboard focus is in a window of the process (the window manager names the active
/// window a moment before the focus is there).
inline bool focusIsIn(const std::string& displayName, pid_t pid) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    Window window = None;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    bool found = false;
    while (!found && window != None && window != PointerRoot && window != DefaultRootWindow(display)) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success && data) {
            found = count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int number = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &number)) break;
        if (children) XFree(children);
        window = parent;
    }
    XCloseDisplay(display);
    return found;
}

/// A field of one of the fixture scripts (tests/fixtures/gtk_field.py, tk_field.py) on the test's X
/// server; gone with the object. The script prints "ready", then the field's text after every change.
class ScriptedField {
public:
    ScriptedField(const std::string& display, const std::string& script, const std::vector<std::string>& arguments,
                  const EnvironmentOverrides& environment) {
        std::vector<std::string> argv{systemPython(), (fixturesDir() / script).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        EnvironmentOverrides all{{"DISPLAY", display}};
        all.insert(all.end(), environment.begin(), environment.end());
        pid_ = spawnProcess(argv, all, dir_ / "field.log");
        ready_ = waitForLastLine([](const std::string& line) { return line == "ready"; });
    }
    ~ScriptedField() { stopProcess(pid_); }
    ScriptedField(const ScriptedField&) = delete;
    ScriptedField& operator=(const ScriptedField&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    bool waitForText(const std::string& text) {
        return waitForLastLine([&](const std::string& line) {
            const auto value = nlohmann::json::parse(line, nullptr, false);
            return value.is_string() && value.get<std::string>() == text;
        });
    }
    std::string log() const { return fileTail(logFile()); }
    std::filesystem::path logFile() const { return dir_ / "field.log"; }
    /// The text the field holds now.
    std::string text() const {
        const auto value = nlohmann::json::parse(lastLine(), nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

private:
    /// Until the last line the field printed matches (read from the end: a long text printed after
    /// every keystroke makes a log of many megabytes).
    bool waitForLastLine(const std::function<bool(const std::string&)>& matches) {
        return pumpUntil([&] { return matches(lastLine()); }, 60000);
    }
    std::string lastLine() const {
        std::ifstream in(dir_ / "field.log", std::ios::binary | std::ios::ate);
        const std::streamoff size = in.tellg();
        if (size <= 0) return {};
        const std::streamoff from = size > (1 << 20) ? size - (1 << 20) : 0;
        in.seekg(from);
        std::string current, last;
        if (from > 0) std::getline(in, current);  // a partial line
        while (std::getline(in, current))
            if (!current.empty() && current[0] != '(') last = current;  // GTK's own warnings start with "("
        return last;
    }
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/// A GTK3 entry; with "--button-first" a button before it has the focus.
class GtkField : public ScriptedField {
public:
    explicit GtkField(const std::string& display, const std::vector<std::string>& arguments = {})
        : ScriptedField(display, "gtk_field.py", arguments, {{"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}}) {}
};

/// A Tk entry; with "--button-first" a button before it has the focus.
class TkField : public ScriptedField {
public:
    explicit TkField(const std::string& display, const std::vector<std::string>& arguments = {})
        : ScriptedField(display, "tk_field.py", arguments, {}) {}
    /// How many pastes the field has handled to their end: Tk goes on with other keys while it waits
    /// for a paste's answer, and takes no other paste meanwhile.
    int pastesHandled() const {
        std::ifstream in(logFile());
        int count = 0;
        for (std::string line; std::getline(in, line);) count += line == "(pasted)";
        return count;
    }
};

/// An xterm whose shell writes what it receives, unchanged, to a file; Ctrl+Shift+V pastes the
/// clipboard, as terminals ship it.
class XtermField {
public:
    explicit XtermField(const std::string& display) {
        const auto file = dir_ / "received";
        pid_ = spawnProcess({"xterm", "-xrm",
                             "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)\\n",
                             "-e", "sh", "-c", "stty raw -echo; exec cat > '" + file.string() + "'"},
                            {{"DISPLAY", display}, {"LC_ALL", "C.UTF-8"}}, dir_ / "xterm.log");
        ready_ = pid_ > 0 && pumpUntil([&] { return focusIsIn(display, pid_) && fs::exists(file); });
    }
    ~XtermField() { stopProcess(pid_); }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::string text() const {
        std::ifstream in(dir_ / "received", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool waitForText(const std::string& text) {
        return pumpUntil([&] { return this->text() == text; }, 60000);
    }
    std::string log() const { return fileTail(dir_ / "xterm.log"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace sorvano::test
