// The application in front, read from real windows under openbox.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Desktop/FrontmostAppDetector.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

using test::TestDesktop;
using test::TestWindow;
using O = TestWindow::Options;

// One row per window opened in turn: the options it is opened with, then what the detector must
// report for it, where the application name, terminal flag and whether it was named by its
// executable are checked only when an id is expected.
struct WindowCase {
    const char* label;
    TestWindow::Options window;
    std::optional<std::string> id;  // none: no answer
    std::string name;
    bool terminal = false;
    bool byExecutable = false;
};

TEST(FrontmostAppDetector, NamesTheActiveWindowsApplication) {
    TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    FrontmostAppDetector detector(desktop.display());

    const std::vector<WindowCase> cases{
        {"application id with a desktop file", O().withTitle("Notes window").withAppId("org.example.Notes"),
         "org.example.Notes", "Example Notes"},
        {"application id without a desktop file: named by its window class",
         O().withTitle("Unlisted title").withAppId("org.example.Unlisted"), "org.example.Unlisted", "SorvanoTestWindow"},
        {"application id and no window class", O().withTitle("Untitled").withAppId("org.example.Bare").withoutWmClass(),
         "org.example.Bare", "org.example.Bare"},
        {"window class claimed by a desktop file", O().withTitle("Editor title").withWmClass("editor,ExampleEditor"),
         "example-editor", "Example Editor"},
        {"window class alone: the title names a document, never the application",
         O().withTitle("server.go \u2014 Project").withWmClass("plain,PlainApp"), "PlainApp", "PlainApp"},
        {"an empty class: the instance", O().withTitle("Report.pdf").withWmClass("viewer,"), "viewer", "viewer"},
        {"application id wins over the class", O().withTitle("Both").withWmClass("x,ExampleEditor").withAppId("org.a.B"),
         "org.a.B", "ExampleEditor"},
        {"an editor with a terminal", O().withTitle("main.cpp - Editor").withWmClass("code,code"), "code", "code", true},
        {"a listed terminal id", O().withTitle("~/src: bash").withAppId("org.gnome.Terminal"), "org.gnome.Terminal",
         "SorvanoTestWindow", true},
        {"a terminal id in lower case is no terminal", O().withTitle("Shell").withAppId("org.gnome.terminal"),
         "org.gnome.terminal", "SorvanoTestWindow", false},
        {"no class and no application id: its process's executable", O().withTitle("Nameless").withoutWmClass(),
         "sorvano-test-window", "sorvano-test-window", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The detector is asked only after waitReady succeeds, so each answer is read from a
        // window that is already mapped.
        auto window = desktop.openWindow(c.window);
        ASSERT_TRUE(window->waitReady()) << window->failure();
        const auto app = detector.currentFrontmostApp();
        // A row with no id expects no answer at all, and then the terminal query must also say
        // false.
        if (!c.id) {
            // The streamed bundleIdentifier is evaluated only if the expectation fails, which
            // happens only when app holds a value, so this dereference never touches an empty
            // optional.
            EXPECT_FALSE(app.has_value()) << app->bundleIdentifier;
            EXPECT_FALSE(detector.isFrontmostAppTerminal());
            continue;
        }
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->bundleIdentifier, *c.id);
        EXPECT_EQ(app->appName, c.name);
        EXPECT_EQ(app->isTerminal, c.terminal);
        EXPECT_EQ(app->namedByExecutable, c.byExecutable);
        EXPECT_EQ(detector.isFrontmostAppTerminal(), c.terminal);
        // The reported process must be the one behind the test window itself, matching the pid the
        // desktop gives for it.
        EXPECT_EQ(app->processIdentifier, std::optional<int32_t>(window->pid()));
    }
}

TEST(FrontmostAppDetector, XtermIsATerminal) {
    TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xterm");
    FrontmostAppDetector detector(desktop.display());
    const test::TempDir logs;
    // xterm runs cat, so it stays open waiting for input until stopped, and its output goes to a
    // log file in the temporary directory.
    const pid_t xterm = test::spawnProcess({"xterm", "-e", "cat"}, {{"DISPLAY", desktop.display()}}, logs / "xterm.log");
    ASSERT_GT(xterm, 0);
    // xterm maps its window when it is ready; nothing announces it, so ask until it is in front.
    std::optional<FrontmostAppInfo> app;
    // Debian's own desktop files claim xterm's window class.
    const auto isXterm = [](const std::optional<FrontmostAppInfo>& app) {
        return app && (app->bundleIdentifier == "XTerm" || app->bundleIdentifier == "debian-xterm");
    };
    // The check is retried at most 750 times, 20 ms apart, so xterm gets up to about 15 seconds to
    // map its window and come to the front.
    for (int i = 0; i < 750 && !isXterm(app); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app = detector.currentFrontmostApp();
    }
    // xterm is stopped before the assertion, because a failing ASSERT returns from the test and
    // would otherwise leave it running.
    test::stopProcess(xterm);
    ASSERT_TRUE(isXterm(app)) << (app ? app->bundleIdentifier : "no answer");
    EXPECT_TRUE(app->isTerminal);
    EXPECT_EQ(app->processIdentifier, std::optional<int32_t>(xterm));
}

// The same detector is shared by all threads with no locking in the test, so any concurrent use
// must be handled by the detector itself.
TEST(FrontmostAppDetector, AnswersCallsFromSeveralThreads) {
    TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    FrontmostAppDetector detector(desktop.display());
    auto window = desktop.openWindow(O().withTitle("Shared").withAppId("org.example.Notes"));
    ASSERT_TRUE(window->waitReady()) << window->failure();

    std::vector<std::thread> threads;
    // The counter is atomic because all four threads increment it at the same time.
    std::atomic<int> correct{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const auto app = detector.currentFrontmostApp();
                if (app && app->bundleIdentifier == "org.example.Notes") ++correct;
            }
        });
    for (auto& thread : threads) thread.join();
    // Four threads making 25 calls each is 100 calls, so every call must have named the Notes
    // window.
    EXPECT_EQ(correct.load(), 100);
}

TEST(FrontmostAppDetector, NoDisplayNoAnswer) {
    // When the display cannot be opened, the detector must answer nothing rather than fail, and
    // must report no terminal.
    FrontmostAppDetector detector(":99999");
    EXPECT_FALSE(detector.currentFrontmostApp().has_value());
    EXPECT_FALSE(detector.isFrontmostAppTerminal());
}

// The identifiers are matched exactly and case-sensitively: "xterm" and "Code" differ in case from
// listed ids, "org.gnome.Terminal2" shows there is no prefix match, and the empty string is never
// a terminal.
TEST(FrontmostAppDetector, TerminalSetsMatchExactly) {
    for (const char* id : {"XTerm", "kitty", "foot", "code", "codium", "dev.zed.Zed", "org.wezfurlong.wezterm"})
        EXPECT_TRUE(FrontmostAppDetector::isTerminalIdentifier(id)) << id;
    for (const char* id : {"xterm", "Kitty", "Code", "dev.zed.zed", "", "org.gnome.Terminal2"})
        EXPECT_FALSE(FrontmostAppDetector::isTerminalIdentifier(id)) << id;
}

}  // namespace
}  // namespace sorvano
