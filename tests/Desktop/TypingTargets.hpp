#pragma once
// Windows of other toolkits that desktop tests type and paste into: a GTK3 field and an xterm, each
// on the test's X server and gone with its object; and programs run while this process keeps
// serving its clipboard. Include after Qt (it includes Xlib).

#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Progress.hpp"
#include "QtTestMain.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

/// Waits while the GUI thread keeps serving the clipboard (targets fetch pastes from us), for as long
/// as the target (`progress`) or the desktop's window manager gets on; given up on once they have
/// shown no progress for `stall`.
inline bool pumpUntil(const std::function<bool()>& condition, const Progress& progress,
                      std::chrono::milliseconds stall = std::chrono::seconds(15)) {
    Progress watched = progress;
    if (const XTestServer* desktop = qtTestServer()) watched.with(desktop->progress());
    return waitWhileProgressing(condition, watched, {.stall = stall},
                                [](std::chrono::milliseconds slice) { QTest::qWait(static_cast<int>(slice.count())); });
}

/// The same where the target shows nothing of its own.
inline bool pumpUntil(const std::function<bool()>& condition, int stallMs = 15000) {
    return pumpUntil(condition, Progress(), std::chrono::milliseconds(stallMs));
}

/// How a program run to its end ended, and what it printed (both outputs).
struct ServedRun {
    int status = -1;
    std::string output;
};

/// Runs a program (an X client, one of our tools) to its end while this process keeps answering it;
/// one that has shown no progress (processor time, output) for `stall` is stopped.
inline ServedRun runServing(const std::vector<std::string>& argv, const EnvironmentOverrides& environment = {},
                            std::chrono::milliseconds stall = std::chrono::seconds(15)) {
    TempDir dir;
    ServedRun run;
    const pid_t pid = spawnProcess(argv, environment, dir / "out");
    if (pid < 0) return run;
    int status = 0;
    if (pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, Progress().process(pid).file(dir / "out"),
                  stall))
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

/// Whether a top-level window of the X server `displayName` has names (WM_CLASS) and `matches` them
/// and its attributes.
inline bool topLevelWindowWhere(const std::string& displayName,
                                const std::function<bool(const XWindowAttributes&, const XClassHint&)>& matches) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            XClassHint names{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || !XGetClassHint(display, children[i], &names))
                continue;
            found = matches(attributes, names);
            if (names.res_name) XFree(names.res_name);
            if (names.res_class) XFree(names.res_class);
        }
        if (children) XFree(children);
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
        ready_ = pid_ > 0 && waitForLastLine([](const std::string& line) { return line == "ready"; });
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
    /// How many times it printed the line: "(pasted)", "(menu shown)"...
    int said(const std::string& line) const {
        std::ifstream in(logFile());
        int count = 0;
        for (std::string current; std::getline(in, current);) count += current == line;
        return count;
    }
    /// Lines it printed that start with `prefix`.
    std::vector<std::string> saidStartingWith(const std::string& prefix) const {
        std::ifstream in(logFile());
        std::vector<std::string> lines;
        for (std::string current; std::getline(in, current);)
            if (current.rfind(prefix, 0) == 0) lines.push_back(current);
        return lines;
    }
    /// The text the field holds now.
    std::string text() const {
        const auto value = nlohmann::json::parse(lastLine(), nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    /// What the field shows of its progress: every change of its text is printed.
    Progress progress() const { return Progress().process(pid_).file(logFile()); }

private:
    /// Until the last line the field printed matches (read from the end: a long text printed after
    /// every keystroke makes a log of many megabytes), for as long as the field keeps going.
    bool waitForLastLine(const std::function<bool(const std::string&)>& matches) {
        return pumpUntil([&] { return matches(lastLine()); }, progress(), std::chrono::seconds(60));
    }
    std::string lastLine() const {
        std::ifstream in(dir_ / "field.log", std::ios::binary | std::ios::ate);
        const std::streamoff size = in.tellg();
        if (size <= 0) return {};
        const std::streamoff from = size > (1 << 20) ? size - (1 << 20) : 0;
        in.seekg(from);
        std::string current, last;
        if (from > 0) std::getline(in, current);  // a partial line
        // The script's notes start with "(", and so do GTK's own warnings, its criticals with "** (".
        while (std::getline(in, current))
            if (!current.empty() && current[0] != '(' && current.rfind("** (", 0) != 0) last = current;
        return last;
    }
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/// A GTK3 entry; with "--button-first" a button before it has the focus. `environment` adds to its
/// own (an input method's, for one); it is off the accessibility bus unless that names NO_AT_BRIDGE.
class GtkField : public ScriptedField {
public:
    explicit GtkField(const std::string& display, const std::vector<std::string>& arguments = {},
                      const EnvironmentOverrides& environment = {})
        : ScriptedField(display, "gtk_field.py", arguments, withGtkDefaults(environment)) {}
    /// What an input method composes in the field now and has not committed; empty when nothing.
    std::string composition() const {
        const auto lines = saidStartingWith("(preedit ");
        if (lines.empty()) return {};
        const std::string& line = lines.back();
        const auto value = nlohmann::json::parse(line.substr(9, line.size() - 10), nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

private:
    static EnvironmentOverrides withGtkDefaults(EnvironmentOverrides environment) {
        const bool bridgeChosen = std::any_of(environment.begin(), environment.end(),
                                              [](const auto& entry) { return entry.first == "NO_AT_BRIDGE"; });
        if (!bridgeChosen) environment.insert(environment.begin(), {"NO_AT_BRIDGE", "1"});
        environment.insert(environment.begin(), {"GDK_BACKEND", "x11"});
        return environment;
    }
};

/// Another program's GTK3 window that takes the whole keyboard now and then (tests/fixtures/
/// gtk_menu_window.py): a menu bar over a field with a context menu; with "--locker", a full-screen
/// screen locker that holds the keyboard from the start; with "--popover", a menu button's popover
/// beside the field, which takes the window's keys without a grab. `accessibility`: the environment
/// of an accessibility bus (AccessibilityBus::environment) the window is seen on; none keeps it off.
class GtkMenuWindow : public ScriptedField {
public:
    explicit GtkMenuWindow(const std::string& display, const std::vector<std::string>& arguments = {},
                           const EnvironmentOverrides& accessibility = {})
        : ScriptedField(display, "gtk_menu_window.py", arguments, environment(accessibility)) {}

private:
    static EnvironmentOverrides environment(EnvironmentOverrides accessibility) {
        const char* bridge = accessibility.empty() ? "1" : "0";
        accessibility.insert(accessibility.begin(), {{"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", bridge}});
        return accessibility;
    }
};

/// A field of a Qt fixture script. Qt calls its window active a moment before it takes the keys that
/// come to it: the field is ready once a key it was sent has arrived (and been taken back).
class QtScriptedField : public ScriptedField {
public:
    QtScriptedField(const std::string& display, const std::string& script, const std::vector<std::string>& arguments,
                    EnvironmentOverrides environment = {})
        : ScriptedField(display, script, arguments, withXcb(std::move(environment))) {
        if (ScriptedField::ready()) confirmed_ = takesKeys(display);
    }
    bool ready() const { return ScriptedField::ready() && confirmed_; }

private:
    static EnvironmentOverrides withXcb(EnvironmentOverrides environment) {
        environment.insert(environment.begin(), {"QT_QPA_PLATFORM", "xcb"});
        return environment;
    }
    bool takesKeys(const std::string& displayName) {
        Display* display = XOpenDisplay(displayName.c_str());
        if (!display) return false;
        const auto tap = [&](KeySym sym) {
            const KeyCode code = XKeysymToKeycode(display, sym);
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
            XSync(display, False);
        };
        // The field's text ends in no x of its own.
        const auto endsInX = [&] {
            const std::string now = text();
            return !now.empty() && now.back() == 'x';
        };
        bool arrived = false;
        // A key sent too early is lost, not late: the next try's is the one to come.
        for (int tries = 0; tries < 50 && !arrived; ++tries) {
            tap(XK_x);
            arrived = pumpUntil(endsInX, 300);
        }
        // A busy field may have taken two of them: each goes by a backspace of its own.
        while (arrived && endsInX()) {
            const std::string before = text();
            tap(XK_BackSpace);
            if (!pumpUntil([&] { return text() != before; }, 15000)) arrived = false;
        }
        XCloseDisplay(display);
        return arrived;
    }
    bool confirmed_ = false;
};

/// A Qt 5 plain-text field, as KDE Plasma 5 applications and many others have. `environment` adds to
/// its own (an accessibility bus's, for one).
class Qt5Field : public QtScriptedField {
public:
    explicit Qt5Field(const std::string& display, const EnvironmentOverrides& environment = {})
        : QtScriptedField(display, "qt5_field.py", {}, environment) {}
};

/// A Qt line edit with a completion list (tests/fixtures/qt_completion_field.py) of Qt `version` (5 or
/// 6), holding `text` to begin with: typing "new " opens the list, which holds the keyboard and passes
/// every key on to the field. The Menu key opens its context menu, F4 a calendar that takes the keys.
/// `name`: the application's name (its window class), where it must be told apart from the last one's.
/// `options` and `environment` add to the script's own (--open-after=N; an accessibility bus's).
class QtCompletionField : public QtScriptedField {
public:
    QtCompletionField(const std::string& display, int version, const std::string& text = {},
                      const std::string& name = {}, const std::vector<std::string>& options = {},
                      const EnvironmentOverrides& environment = {})
        : QtScriptedField(display, "qt_completion_field.py", arguments(version, text, name, options), environment) {}
    /// Until the popup ("list", "menu", "calendar") has opened `times` times in all, or closed as often.
    bool waitForPopup(const std::string& popup, bool shown, int times) {
        return pumpUntil([&] { return said("(" + popup + (shown ? " shown)" : " hidden)")) >= times; }, progress());
    }

private:
    static std::vector<std::string> arguments(int version, const std::string& text, const std::string& name,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> all{std::to_string(version), text, name.empty() ? "" : "--name=" + name};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
};

/// A Tk entry; with "--button-first" a button before it has the focus.
class TkField : public ScriptedField {
public:
    explicit TkField(const std::string& display, const std::vector<std::string>& arguments = {})
        : ScriptedField(display, "tk_field.py", arguments, {}) {}
    /// How many pastes the field has handled to their end: Tk goes on with other keys while it waits
    /// for a paste's answer, and takes no other paste meanwhile.
    int pastesHandled() const { return said("(pasted)"); }
};

/// An xterm whose shell writes what it receives, unchanged, to a file; Ctrl+Shift+V pastes the
/// clipboard, as terminals ship it. `environment` adds to its own (an input method's, for one).
class XtermField {
public:
    explicit XtermField(const std::string& display, const EnvironmentOverrides& environment = {}) {
        const auto file = dir_ / "received";
        EnvironmentOverrides all{{"DISPLAY", display}, {"LC_ALL", "C.UTF-8"}};
        all.insert(all.end(), environment.begin(), environment.end());
        // Shift+Insert pastes the primary selection by its name, as the default binding's SELECT stands
        // for: with SELECT, xterm makes its list of selections anew for each paste and frees the one a
        // paste under way reads on with, and a paste that goes on to its next format once the owner
        // refused one then crashes it (two late pastes, as a window that stood still catches up).
        pid_ = spawnProcess({"xterm", "-xrm",
                             "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)\\n"
                             "Shift <Key>Insert: insert-selection(PRIMARY, CUT_BUFFER0)\\n",
                             "-e", "sh", "-c", "stty raw -echo; exec cat > '" + file.string() + "'"},
                            all, dir_ / "xterm.log");
        ready_ = pid_ > 0 && pumpUntil([&] { return focusIsIn(display, pid_) && fs::exists(file); }, progress());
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
        return pumpUntil([&] { return this->text() == text; }, progress(), std::chrono::seconds(60));
    }
    std::string log() const { return fileTail(dir_ / "xterm.log"); }
    /// The formats xterm asks a selection for on a paste, in a UTF-8 locale: each once the owner has
    /// refused the one before.
    static constexpr const char* pasteFormats[] = {"UTF8_STRING", "TEXT", "COMPOUND_TEXT", "STRING"};
    /// What the terminal shows of its progress: what it has passed on so far.
    Progress progress() const { return Progress().process(pid_).file(dir_ / "received"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace sorvano::test
