#pragma once
// Clipboard managers on the test's X server, and the clipboard as another client reads it. Include
// after Qt (it includes Xlib).

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Desktop/Insertion/SelectionKeeper.hpp"
#include "SessionBus.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "TypingTargets.hpp"

namespace sorvano::test {

/// What `xclip -o` reads of the clipboard, or of another selection (the target's data; its text when
/// no target is named), while this process keeps serving its own clipboards; none when nobody answers
/// with it.
inline std::optional<std::string> clipboardData(const std::string& display, const std::string& target = {},
                                                const std::string& selection = "clipboard") {
    std::vector<std::string> argv{"xclip", "-o", "-selection", selection};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    auto run = runServing(argv, {{"DISPLAY", display}});
    if (run.status != 0) return std::nullopt;
    return std::move(run.output);
}

/// Every format the selection offers (the conversions its owner makes of what was copied among them),
/// by target, as `clipboardData` reads them.
inline std::map<std::string, std::string> servedFormats(const std::string& display,
                                                        const std::string& selection = "clipboard") {
    std::map<std::string, std::string> formats;
    std::istringstream targets(clipboardData(display, "TARGETS", selection).value_or(""));
    for (std::string target; std::getline(targets, target);) {
        if (target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" || target == "SAVE_TARGETS") continue;
        if (auto bytes = clipboardData(display, target, selection)) formats[target] = std::move(*bytes);
    }
    return formats;
}

/// Leaves the selection ("clipboard" or "primary") with no owner, as when the program that owned it has
/// gone and nothing kept it: whoever holds it now (the user's copy an earlier paste gave back, which
/// outlives the program that pasted) loses it.
inline void disownSelection(const std::string& display, const std::string& selection = "clipboard") {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return;
    std::string name = selection;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    XSetSelectionOwner(connection, XInternAtom(connection, name.c_str(), False), None, CurrentTime);
    XSync(connection, False);
    XCloseDisplay(connection);
}

/// Another client owning the selection ("clipboard" or "primary") with `text` until stopped, as the
/// user's own copy; back once that client has it. Whoever held the selection lets it go first: the
/// keeper of an earlier paste, still serving the words it gave back, may hold the same text, and would
/// pass for the copy until the copy, slow to start on a busy machine, took the selection in mid-test.
inline pid_t ownSelection(const TempDir& dir, const std::string& display, const std::string& text,
                          const std::string& selection = "clipboard") {
    static int counter = 0;
    const auto file = dir / (selection + "-" + std::to_string(++counter) + ".txt");
    std::ofstream(file) << text;
    disownSelection(display, selection);
    const pid_t copier = spawnProcess({"xclip", "-quiet", "-selection", selection, "-i", file.string()},
                                      {{"DISPLAY", display}}, dir / ("xclip-" + selection + ".log"));
    // Nobody has the selection since: whoever answers with the text is the copy.
    if (copier > 0)
        pumpUntil([&] { return clipboardData(display, {}, selection) == text; }, Progress().process(copier));
    return copier;
}

inline pid_t ownClipboard(const TempDir& dir, const std::string& display, const std::string& text) {
    return ownSelection(dir, display, text);
}

inline pid_t ownPrimary(const TempDir& dir, const std::string& display, const std::string& text) {
    return ownSelection(dir, display, text, "primary");
}

/// A format of a copy: its MIME type (as its program names it) and its bytes.
using CopiedFormat = std::pair<std::string, std::string>;

/// The user's copy in several formats at once, made by a Qt program (tests/fixtures/copy_formats.py)
/// that owns the clipboard until stopped; back once the clipboard serves the first format. Whoever held
/// the clipboard lets it go first, as for `ownSelection`.
inline pid_t copyFormats(const TempDir& dir, const std::string& display, const std::vector<CopiedFormat>& formats) {
    std::vector<std::string> argv{systemPython(), (fixturesDir() / "copy_formats.py").string()};
    for (size_t i = 0; i < formats.size(); ++i) {
        const auto file = dir / ("format-" + std::to_string(i));
        std::ofstream(file, std::ios::binary) << formats[i].second;
        argv.insert(argv.end(), {formats[i].first, file.string()});
    }
    disownSelection(display);
    const pid_t copier = spawnProcess(argv, {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}}, dir / "copier.log");
    if (copier > 0 && !formats.empty())
        pumpUntil([&] { return clipboardData(display, formats.front().first) == formats.front().second; },
                  Progress().process(copier).file(dir / "copier.log"));
    return copier;
}

/// Text of `size` bytes that no one would type twice: a copy over 64 KiB.
inline std::string longText(size_t size) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n0123456789";
    std::mt19937 random(static_cast<unsigned>(size));
    std::string text(size, ' ');
    for (char& c : text) c = letters[random() % (sizeof letters - 1)];
    return text;
}

/// A short account of a format's bytes, for a failure: a large format runs to megabytes.
inline std::string brief(const std::optional<std::string>& bytes) {
    if (!bytes) return "(nothing served)";
    std::string start = bytes->substr(0, 24);
    for (char& c : start)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
    return std::to_string(bytes->size()) + " bytes: \"" + start + (bytes->size() > 24 ? "\"..." : "\"");
}

/// A file of /proc/PID; empty once the process has gone (a stream would throw as it reads).
inline std::string processFile(pid_t pid, const char* name) {
    std::string text;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

/// What /proc says of a process: its state letter and its parent; none once it has gone.
struct ProcessState {
    char state = 0;
    pid_t parent = 0;
};
inline std::optional<ProcessState> stateOf(pid_t pid) {
    const std::string line = processFile(pid, "stat");
    // After the name, which may hold anything, in parentheses.
    const auto end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(end + 1));
    ProcessState state;
    if (!(rest >> state.state >> state.parent)) return std::nullopt;
    return state;
}

/// The keepers of ours running for the selection on the display (not the process started, which
/// starts the keeper and ends).
inline std::vector<pid_t> keepersOf(const std::string& display, const std::string& selection = "CLIPBOARD") {
    std::vector<pid_t> found;
    const std::string wanted = std::string(keeper::program) + '\0' + "--display" + '\0' + display + '\0' +
                               "--selection" + '\0' + selection + '\0';
    DIR* processes = ::opendir("/proc");
    if (!processes) return found;
    while (const dirent* entry = ::readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string line = processFile(pid, "cmdline");
        const auto name = line.find(keeper::program);
        if (name == std::string::npos || line.compare(name, wanted.size(), wanted) != 0) continue;
        if (const auto state = stateOf(pid); state && state->parent != ::getpid()) found.push_back(pid);
    }
    ::closedir(processes);
    return found;
}

/// A clipboard manager with its default settings in a home of its own, so the user's settings and
/// history stay out; gone with the object. As the managers of the desktops do, it fetches every new
/// clipboard as it appears.
class ClipboardManager {
public:
    enum class Kind {
        /// parcellite: asks twice a second, keeps every text whatever marks it, and takes a clipboard
        /// that nobody owns with the last text it fetched.
        parcellite,
        /// CopyQ: a server and the monitor it starts, told of each new owner; a clipboard marked
        /// hidden is left out of its history.
        copyq,
        /// Xfce's settings daemon, whose clipboard manager owns CLIPBOARD_MANAGER and takes the
        /// clipboard over when its owner hands it on by the clipboard-manager convention
        /// (SAVE_TARGETS); it fetches nothing by itself. On a session bus of its own.
        convention,
    };
    explicit ClipboardManager(const std::string& display, Kind kind = Kind::parcellite)
        : display_(display), kind_(kind) {
        const std::string home = dir_.path().string();
        environment_ = {{"DISPLAY", display}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/config"},
                        {"XDG_DATA_HOME", home + "/data"}, {"XDG_CACHE_HOME", home + "/cache"}};
        if (kind == Kind::parcellite) {
            environment_.insert(environment_.end(), {{"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}});
            pid_ = spawnProcess({"parcellite"}, environment_, logPath());
            ready_ = pid_ > 0 && pumpUntil([&] { return hasWindow("Parcellite"); }, Progress().process(pid_));
            return;
        }
        if (kind == Kind::convention) {
            bus_ = std::make_unique<SessionBus>();
            if (!bus_->available()) return;
            environment_.insert(environment_.end(), {{"GDK_BACKEND", "x11"},
                                                     {"NO_AT_BRIDGE", "1"},
                                                     {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
            pid_ = spawnProcess({"xfsettingsd", "--no-daemon", "--disable-wm-check"}, environment_, logPath());
            ready_ = pid_ > 0 && pumpUntil([&] { return owner("CLIPBOARD_MANAGER") != None; }, Progress().process(pid_));
            return;
        }
        fs::create_directory(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        environment_.insert(environment_.end(),
                            {{"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}});
        // The monitor reads the clipboard once as it starts, to tell what is new from then on, and sees
        // every owner after that: a copy that serves a single request ends with that read.
        std::ofstream(dir_ / "probe.txt") << "probe";
        const Window before = owner();
        const pid_t probe = spawnProcess({"xclip", "-quiet", "-loops", "1", "-selection", "clipboard", "-i",
                                          (dir_ / "probe.txt").string()},
                                         {{"DISPLAY", display}}, dir_ / "xclip.log");
        if (probe < 0 || !pumpUntil([&] { return owner() != before; })) {
            stopProcess(probe);
            return;
        }
        // Its log names each callback it runs, the one for a hidden clipboard too.
        auto server = environment_;
        server.emplace_back("COPYQ_LOG_LEVEL", "DEBUG");
        pid_ = spawnProcess({"copyq"}, server, logPath());
        ready_ = pid_ > 0 && pumpUntil([&] { return ::waitpid(probe, nullptr, WNOHANG) == probe; },
                                       Progress().process(pid_).file(logPath()));
        if (!ready_) stopProcess(probe);
        // Another program that reads the clipboard may have ended that copy instead, before the monitor
        // even started: ready once the monitor has recorded a copy made after it. Each copy made before
        // it listened is left behind for a new one after a second.
        int copies = 0;
        pid_t copier = -1;
        auto last = std::chrono::steady_clock::now();
        if (ready_)
            ready_ = pumpUntil([&] {
                if (copier > 0 && recorded("probe " + std::to_string(copies))) return true;
                if (copier < 0 || std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
                    if (copier > 0) stopProcess(copier);
                    std::ofstream(dir_ / "probe.txt") << "probe " << ++copies;
                    copier = spawnProcess({"xclip", "-quiet", "-selection", "clipboard", "-i",
                                           (dir_ / "probe.txt").string()},
                                          {{"DISPLAY", display}}, dir_ / "xclip.log");
                    last = std::chrono::steady_clock::now();
                }
                return false;
            }, Progress().process(pid_).file(logPath()));
        if (copier > 0) stopProcess(copier);
    }
    // Its clipboard monitor, a process of its own, would otherwise go on reading the next copies made.
    ~ClipboardManager() { stopProcessGroup(pid_); }
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return fileTail(logPath()); }

    /// Whether the manager has taken the text into its history.
    bool recorded(const std::string& text) const { return history().find(text) != std::string::npos; }

    /// How many clipboards the manager has left out of its history so far.
    size_t leftOut() const {
        if (kind_ != Kind::copyq) return 0;
        std::ifstream in(logPath());
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find("Executing: copyq onHiddenClipboardChanged") != std::string::npos;
        return count;
    }

    /// The user copies `text` in a program that quits once the manager has it: a manager that keeps
    /// a clipboard nobody owns (parcellite) has the text, and it is the clipboard from then on. False
    /// when the manager does not run or did not take it.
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

    /// Whether the manager itself serves the clipboard now (the convention's manager, once handed it).
    bool servesTheClipboard() const {
        const Window manager = owner("CLIPBOARD_MANAGER");
        const Window clipboard = owner();
        return manager != None && clipboard != None && clientOf(manager) == clientOf(clipboard);
    }

private:
    Window owner(const char* selection = "CLIPBOARD") const {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return None;
        const Window window = XGetSelectionOwner(display, XInternAtom(display, selection, False));
        XCloseDisplay(display);
        return window;
    }
    /// What every window of one client has in common.
    XID clientOf(Window window) const {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return None;
        const XID mask = xcb_get_setup(XGetXCBConnection(display))->resource_id_mask;
        XCloseDisplay(display);
        return window & ~mask;
    }

    fs::path logPath() const { return dir_ / "manager.log"; }

    /// Every text in the manager's history, one after another.
    std::string history() const {
        if (kind_ == Kind::copyq) {
            const auto items = runServing(
                {"copyq", "eval", "--", "for (var i = 0; i < count(); ++i) print(str(read(i)) + '\\n')"},
                environment_);
            return items.status == 0 ? items.output : std::string();
        }
        std::ifstream in(dir_ / "data" / "parcellite" / "history", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    /// Whether a top-level window of the class is on the server.
    bool hasWindow(const std::string& windowClass) const {
        return topLevelWindowWhere(display_, [&](const XWindowAttributes&, const XClassHint& names) {
            return names.res_class && names.res_class == windowClass;
        });
    }

    std::string display_;
    Kind kind_;
    TempDir dir_;
    EnvironmentOverrides environment_;
    std::unique_ptr<SessionBus> bus_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace sorvano::test
