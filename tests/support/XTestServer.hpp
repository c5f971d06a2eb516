#pragma once
// A private X server for tests: Xvfb on a display it picks itself (-displayfd), optionally with a
// window manager (focus, _NET_ACTIVE_WINDOW), a compositing manager and a system tray. Only the
// processes started here are stopped, always, when the object goes.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "Progress.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

class XTestServer {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool windowManager = false;  // openbox
        bool compositor = false;     // xcompmgr: translucent windows blend instead of showing black
        bool tray = false;           // trayer: a system tray for QSystemTrayIcon
    };

    XTestServer();
    explicit XTestServer(Options options);
    ~XTestServer();
    XTestServer(const XTestServer&) = delete;
    XTestServer& operator=(const XTestServer&) = delete;

    bool available() const { return ready_; }
    const std::string& unavailableReason() const { return reason_; }
    /// ":N".
    const std::string& display() const { return display_; }
    /// Points this process's X clients at the server (DISPLAY) and drops any Wayland hint.
    void useForThisProcess() const;
    const fs::path& folder() const { return dir_.path(); }
    /// The window manager's process; -1 without one.
    pid_t windowManager() const { return windowManager_; }
    /// What the desktop's helpers (window manager, compositor, tray) show of their progress, their
    /// processor time: what a window being framed, focused, docked or closed waits on. Not the server's
    /// own, which every look at the screen keeps busy.
    Progress progress() const;

    /// Gives a symbol the layout lacks (an X keysym, with its upper case) a key of its own, before any
    /// client starts: xdotool would borrow a spare keycode for it while typing and give it back at once,
    /// and a window that reads the keymap late loses the letter. False when no keycode is free.
    bool giveKeyOfItsOwn(unsigned long lower, unsigned long upper = 0) const;

    /// Starts a compositing manager later (a test that compares with and without one).
    bool startCompositor();
    void stopCompositor();

    /// Ends the server and its helpers at once, as a logout does to the clients still on it.
    void stop();

    /// Whether Xvfb, openbox, xcompmgr and trayer must be present: true under CI=true, where a missing
    /// one fails the run instead of skipping.
    static bool required();

private:
    bool startXvfb(const Options& options);
    bool startHelper(const std::vector<std::string>& argv, const std::string& name,
                     const std::function<bool(const std::string&)>& ready, pid_t& pid);

    TempDir dir_;
    pid_t xvfb_ = -1;
    pid_t windowManager_ = -1;
    pid_t compositor_ = -1;
    pid_t tray_ = -1;
    bool ready_ = false;
    std::string display_;
    std::string reason_;
};

/// In a test: skips with the reason when the server could not start, or fails under CI=true.
#define SORVANO_REQUIRE_X(server)                                                              \
    do {                                                                                       \
        if (!(server).available()) {                                                           \
            if (::sorvano::test::XTestServer::required()) FAIL() << (server).unavailableReason(); \
            GTEST_SKIP() << (server).unavailableReason();                                      \
        }                                                                                      \
    } while (0)

}  // namespace sorvano::test
