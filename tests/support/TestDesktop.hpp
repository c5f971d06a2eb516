#pragma once
// A desktop for tests that drive real X clients: a private X server with openbox, and windows of
// sorvano-test-window (tests/support/TestWindow), a text field that reports its text, caret,
// selection and the keys it receives.
//
//   TestDesktop desktop;                      // reuses the Qt test main's server when that runs a
//   SORVANO_REQUIRE_DESKTOP(desktop);         // window manager (ENV SORVANO_TEST_WINDOW_MANAGER=1)
//   auto window = desktop.openWindow(TestWindow::Options().withTitle("Notes").withAppId("org.example.Notes"));
//   ASSERT_TRUE(window->waitReady()) << window->failure();   // focused and the active window
//   ... type ...
//   EXPECT_TRUE(window->waitForText("hello")) << window->text().text;
//
// Test programs that open windows depend on the sorvano-test-window target. Only processes started
// here are stopped. Waits end early on success, and give up only once the window (and whatever the
// caller names beside it) has shown no progress for a while (see Progress.hpp).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Progress.hpp"
#include "XTestServer.hpp"

namespace sorvano::test {

class TestWindow {
public:
    struct Options {
        std::string title = "Sorvano test window";
        /// WM_CLASS as "instance,class"; empty keeps the program's own.
        std::string wmClass;
        bool noWmClass = false;
        /// _GTK_APPLICATION_ID; none when empty.
        std::string appId;
        std::string text;
        /// The field's selection from `anchor` to `caret` (UTF-16 units; equal: the caret alone).
        /// Negative: the caret ends the text.
        int anchor = -1;
        int caret = -1;
        /// Extra environment for the window's process.
        std::vector<std::pair<std::string, std::string>> environment;

        Options& withTitle(std::string value) { title = std::move(value); return *this; }
        Options& withWmClass(std::string value) { wmClass = std::move(value); return *this; }
        Options& withoutWmClass() { noWmClass = true; return *this; }
        Options& withAppId(std::string value) { appId = std::move(value); return *this; }
        Options& withText(std::string value) { text = std::move(value); return *this; }
        Options& withSelection(int from, int to) { anchor = from; caret = to; return *this; }
        Options& withEnvironment(std::vector<std::pair<std::string, std::string>> value) {
            environment.insert(environment.end(), value.begin(), value.end());
            return *this;
        }
    };
    struct TextState {
        std::string text;  // UTF-8
        int caret = 0;     // UTF-16 units, as the field counts
        int anchor = 0;
    };
    struct Key {
        std::string type;  // "press" or "release"
        std::string keysym;
        bool repeat = false;
    };

    /// `desktop`: what the desktop shows of its progress (XTestServer::progress), which the window's
    /// waits go on for too: a window is framed and focused by the window manager.
    TestWindow(const std::string& display, const Options& options, const fs::path& logDir, Progress desktop = {});
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    /// Until the window is shown, focused and (under a window manager) the active window.
    bool waitReady();
    unsigned long windowId() const;
    pid_t pid() const { return pid_; }
    /// Why the window did not start or answer (its log's tail).
    std::string failure() const;

    TextState text() const;
    /// Every text state reported so far, oldest first.
    std::vector<TextState> textHistory() const;
    /// What the window shows of its progress: its reports and its processor time, and the desktop's.
    Progress progress() const;
    /// `alongside`: what else gets on while the text is still to come (the program that types it).
    bool waitForText(const std::string& expected, const Progress& alongside = {});
    bool waitForState(const std::function<bool(const TextState&)>& predicate, const Progress& alongside = {});
    /// Replaces the field's text (caret at its end) and waits until the window confirms it.
    bool setText(const std::string& text);
    /// Makes the field ignore the keys that would change its text, pastes included (as a button or
    /// a list in front would), or take them again; waits until the window confirms it.
    bool setReadOnly(bool readOnly);
    /// Holds the window's thread for `stall` before it handles the next key press, once it has read
    /// the events before that key (and answered the pings among them); waits until the window confirms it.
    bool stallNextKey(std::chrono::milliseconds stall);

    std::vector<Key> keys() const;
    bool waitForKey(const std::string& type, const std::string& keysym);
    void clearKeys();

private:
    void readLoop();
    bool waitUntil(const std::function<bool()>& condition, const Progress& alongside = {});
    void send(const std::string& line);
    /// Sends a command the window answers with a text event, and waits for an answer that confirms it.
    bool command(const std::string& line, const std::function<bool()>& confirmed);

    Progress desktop_;
    pid_t pid_ = -1;
    int channel_ = -1;
    fs::path log_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool closed_ = false;
    unsigned long window_ = 0;
    std::vector<TextState> texts_;
    std::vector<Key> keys_;
    uint64_t textEvents_ = 0;
    uint64_t events_ = 0;
};

class TestDesktop {
public:
    TestDesktop();
    bool available() const;
    std::string unavailableReason() const;
    const std::string& display() const;
    /// Points this process's X clients at the desktop.
    void useForThisProcess() const;
    std::unique_ptr<TestWindow> openWindow(const TestWindow::Options& options = {});
    fs::path logDir() const;
    /// openbox's process (a test may stop it for a moment).
    pid_t windowManager() const;
    /// What the desktop's helpers show of their progress (XTestServer::progress).
    Progress progress() const;

private:
    std::unique_ptr<XTestServer> own_;
    XTestServer* server_ = nullptr;
    std::string reason_;
};

/// Whether a program needed by a desktop test is on PATH; under CI=true its absence fails the test.
#define SORVANO_REQUIRE_PROGRAM(program)                                                   \
    do {                                                                                   \
        if (!::sorvano::test::onPath(program)) {                                           \
            if (::sorvano::test::XTestServer::required()) FAIL() << program " is needed";  \
            GTEST_SKIP() << program " is needed for this test";                            \
        }                                                                                  \
    } while (0)

#define SORVANO_REQUIRE_DESKTOP(desktop)                                                           \
    do {                                                                                           \
        if (!(desktop).available()) {                                                              \
            if (::sorvano::test::XTestServer::required()) FAIL() << (desktop).unavailableReason(); \
            GTEST_SKIP() << (desktop).unavailableReason();                                         \
        }                                                                                          \
    } while (0)

}  // namespace sorvano::test
