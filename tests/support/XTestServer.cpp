#include "XTestServer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Progress.hpp"
#include "Spawn.hpp"

namespace sorvano::test {
namespace {

bool hasOwner(const std::string& display, const char* selection) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    std::string name(selection);
    const auto pos = name.find("%d");
    if (pos != std::string::npos) name.replace(pos, 2, std::to_string(DefaultScreen(dpy)));
    const bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != None;
    XCloseDisplay(dpy);
    return owned;
}

bool windowManagerAnnounced(Display* dpy) {
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                       &count, &after, &data) == Success &&
                    count == 1;
    if (data) XFree(data);
    return ok;
}

/// The windows the window manager lists as managed (_NET_CLIENT_LIST), which it sets as it ends the
/// manage of a window and as it lets one go.
std::vector<Window> managedWindows(Display* dpy) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        windows.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return windows;
}

/// Whether the window manager manages the windows mapped from now on. Openbox announces itself before
/// it has read its configuration, and drops a map request that comes in between: that window never
/// shows. So a window of our own is mapped until it is framed, again each time, since a dropped
/// request leaves it unmapped. Framed is not done with: openbox reparents a window early in its manage
/// and still has the rest of it, and our other map requests, to get through. Were our connection
/// closed then, the server would give its ids to the next client, whose first window has the same id
/// as ours: openbox mapped that window unframed, as the one it was managing, and later put it back
/// on the root as it let ours go. So our window, once openbox lists it as managed, is destroyed, and
/// the manager is up once it no longer lists it; the connection stays open until then.
class WindowManagerManages {
public:
    bool operator()(const std::string& display) {
        if (!connection_) connection_.reset(XOpenDisplay(display.c_str()));
        Display* dpy = connection_.get();
        if (!dpy || !windowManagerAnnounced(dpy)) return false;
        if (probe_ == None) probe_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        const auto managed = managedWindows(dpy);
        const bool listed = std::find(managed.begin(), managed.end(), probe_) != managed.end();
        if (destroyed_) return !listed;
        if (listed) {
            XDestroyWindow(dpy, probe_);
            XSync(dpy, False);
            destroyed_ = true;
            return false;
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(dpy, probe_, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root) XMapWindow(dpy, probe_);
        XSync(dpy, False);
        return false;
    }

private:
    struct Close {
        void operator()(Display* dpy) const { XCloseDisplay(dpy); }
    };
    std::unique_ptr<Display, Close> connection_;
    Window probe_ = None;
    bool destroyed_ = false;
};

bool compositorReady(const std::string& display) { return hasOwner(display, "_NET_WM_CM_S%d"); }
bool trayReady(const std::string& display) { return hasOwner(display, "_NET_SYSTEM_TRAY_S%d"); }

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

XTestServer::XTestServer() : XTestServer(Options{}) {}

XTestServer::XTestServer(Options options) {
    if (!startXvfb(options)) return;
    if (options.windowManager &&
        !startHelper({"openbox", "--sm-disable"}, "openbox",
                     [manages = std::make_shared<WindowManagerManages>()](const std::string& display) {
                         return (*manages)(display);
                     },
                     windowManager_))
        return;
    if (options.compositor && !startCompositor()) return;
    if (options.tray &&
        !startHelper({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                      "--SetDockType", "true", "--transparent", "false"},
                     "trayer", trayReady, tray_))
        return;
    ready_ = true;
}

XTestServer::~XTestServer() { stop(); }

void XTestServer::stop() {
    // The server first: its clients lose everything at once, as at a logout, before a helper's end
    // changes what they see (the window manager's moves the focus).
    for (pid_t* pid : {&xvfb_, &tray_, &compositor_, &windowManager_}) {
        stopProcess(*pid);
        *pid = -1;
    }
    ready_ = false;
}

Progress XTestServer::progress() const {
    Progress progress;
    // They wait on events alone, and handle each with a few milliseconds of work.
    for (pid_t pid : {windowManager_, compositor_, tray_})
        if (pid > 0) progress.process(pid, std::chrono::milliseconds(1));
    return progress;
}

bool XTestServer::required() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

void XTestServer::useForThisProcess() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
}

bool XTestServer::giveKeyOfItsOwn(unsigned long lower, unsigned long upper) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (!display) return false;
    int low = 0, high = 0, perCode = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perCode);
    bool mapped = false;
    for (int code = high; code >= low && !mapped; --code) {
        bool unused = true;
        for (int i = 0; i < perCode; ++i) unused = unused && map[(code - low) * perCode + i] == NoSymbol;
        if (!unused) continue;
        KeySym symbols[2] = {lower, upper ? upper : lower};
        XChangeKeyboardMapping(display, code, 2, symbols, 1);
        mapped = true;
    }
    XFree(map);
    XSync(display, False);
    XCloseDisplay(display);
    return mapped;
}

bool XTestServer::startXvfb(const Options& options) {
    if (!onPath("Xvfb")) {
        reason_ = "Xvfb is needed (Debian package xvfb)";
        return false;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        reason_ = "pipe failed";
        return false;
    }
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // Keys do not repeat (-r): on a busy machine the repeat delay may pass between a key's press and
    // its release, which xdotool or a test sends a moment apart, and the field gets the letter again.
    // A test of repeating keys turns it on for itself, as the user's keyboard does while it holds a key
    // as on a desktop (UserKeyboard::pressRepeating).
    xvfb_ = spawnProcess({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-r",
                          "+extension", "XTEST", "+extension", "Composite"},
                         {}, dir_ / "xvfb.log", fds[1]);
    ::close(fds[1]);
    if (xvfb_ < 0) {
        ::close(fds[0]);
        reason_ = "could not start Xvfb";
        return false;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number = firstLineFrom(fds[0], xvfb_);
    ::close(fds[0]);
    while (!number.empty() && number.back() == ' ') number.pop_back();
    if (number.empty()) {
        reason_ = "Xvfb did not report a display: " + fileTail(dir_ / "xvfb.log");
        return false;
    }
    display_ = ":" + number;
    return true;
}

bool XTestServer::startHelper(const std::vector<std::string>& argv, const std::string& name,
                              const std::function<bool(const std::string&)>& ready, pid_t& pid) {
    if (!onPath(argv.front())) {
        reason_ = argv.front() + " is needed for this test";
        return false;
    }
    const fs::path log = dir_ / (name + ".log");
    pid = spawnProcess(argv, {{"DISPLAY", display_}}, log);
    if (pid < 0) {
        reason_ = "could not start " + name;
        return false;
    }
    bool gone = false;
    const auto up = [&] { return ready(display_) || (gone = exited(pid)); };
    if (waitWhileProgressing(up, Progress().process(pid).file(log), {.stall = std::chrono::seconds(10)}) && !gone)
        return true;
    if (gone) {
        pid = -1;
        reason_ = name + " exited: " + fileTail(log);
    } else {
        reason_ = name + " did not come up: " + fileTail(log);
    }
    return false;
}

bool XTestServer::startCompositor() {
    if (compositor_ > 0) return true;
    return startHelper({"xcompmgr"}, "xcompmgr", compositorReady, compositor_);
}

void XTestServer::stopCompositor() {
    stopProcess(compositor_);
    compositor_ = -1;
    for (int i = 0; i < 200 && compositorReady(display_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace sorvano::test
