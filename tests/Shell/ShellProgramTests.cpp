// The `sorvano` program for real: its window, tray, instances, signals and dictations.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include <atspi/atspi.h>

#include "AccessibilityBus.hpp"
#include "AccessibleWalk.hpp"
#include "DelayingProxy.hpp"
#include "Desktop/Accessibility/AccessibleFocus.hpp"
#include "ShellProgramRig.hpp"

namespace sorvano {
namespace {


TEST_F(ShellProgram, TrayIconDocksAndShowOpensOneControlWindow) {
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
    const auto artifacts = test::buildDir() / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    if (test::onPath("import")) {
        test::runCommand("DISPLAY=" + x.display() + " import -window root '" + (artifacts / "shell-tray.png").string() +
                         "' 2>/dev/null");
    }

    ASSERT_TRUE(eventually([&] { return socketReady(); }));
    EXPECT_EQ(runToEnd({"--show"}), 0) << logTail();
    ASSERT_TRUE(eventually([&] { return visibleWindowsNamed("Sorvano").size() == 1; })) << logTail();
    // A plain second launch asks for the same window: still one.
    EXPECT_EQ(runToEnd({}), 0);
    EXPECT_EQ(runToEnd({"--show"}), 0);
    EXPECT_EQ(visibleWindowsNamed("Sorvano").size(), 1u);

    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    EXPECT_FALSE(socketReady()) << "the socket goes with the instance";
}

// A write to a peer that has just gone (the X server at logout, as the recognition ends) raises
// SIGPIPE: the application goes on, and the write fails as its connection expects, instead of the
// process dying of the signal before its history is saved.
TEST_F(ShellProgram, ABrokenPipeLeavesItRunning) {
    const pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
    ASSERT_TRUE(eventually([&] { return socketReady(); }));
    ASSERT_EQ(::kill(app, SIGPIPE), 0);
    // Answering the next launch runs the instance past the signal's delivery.
    EXPECT_TRUE(handsOverAndEnds({"--show"})) << logTail();
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, WNOHANG), 0) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// Minimised by the window manager, the control window comes back on `sorvano --show`: restored from
// its icon, raised and given the focus.
TEST_F(ShellProgram, ShowBringsAMinimisedControlWindowBack) {
    if (!test::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
    // Set up already: a first launch's setup window would take the focus whenever it came.
    setUpOnAnEarlierRun();
    pid_t app = launch({"--show"});
    ASSERT_GT(app, 0);
    std::vector<test::WindowInfo> shown;
    ASSERT_TRUE(eventually([&] { return (shown = visibleWindowsNamed("Sorvano")).size() == 1; })) << logTail();
    // The toolkit asks for the focus of a window it shows once it has seen the window mapped, and the
    // window manager restores a minimised window that is asked for: the user minimises a window that
    // the application has finished showing.
    ASSERT_TRUE(test::answersPing(x.display(), shown[0].id)) << logTail();
    const std::string id = std::to_string(shown[0].id);
    const std::string xdotool = "DISPLAY=" + x.display() + " xdotool ";
    ASSERT_EQ(test::runCommand(xdotool + "windowminimize " + id), 0);
    ASSERT_TRUE(eventually([&] { return visibleWindowsNamed("Sorvano").empty(); })) << "the window went to its icon";
    EXPECT_EQ(runToEnd({"--show"}), 0) << logTail();
    EXPECT_TRUE(eventually([&] {
        return visibleWindowsNamed("Sorvano").size() == 1 && test::activeWindow(x.display()) == shown[0].id;
    })) << "active window " << test::activeWindow(x.display()) << logTail();
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// The mark must show on the panel: in the colour the tray asks for, or, when it does not say, dark
// strokes over a light halo that read on dark and light panels alike.
/// A netbook's screen, smaller than the control window wants to be.
class ShellProgramOnASmallScreen : public ShellProgram {
protected:
    ShellProgramOnASmallScreen() : ShellProgram({.width = 1024, .height = 600, .windowManager = true, .tray = true}) {}
};

TEST_F(ShellProgramOnASmallScreen, WindowsOpenWithinTheScreenTitleBarIncluded) {
    struct Case {
        const char* window;
        bool setUp;
        int minimumWidth, minimumHeight;
    };
    // The control window (980 by 700) once set up; the setup window (480 by 580) on a first launch.
    for (const Case& c : {Case{"Sorvano", true, 700, 500}, Case{"Sorvano Setup", false, 420, 520}}) {
        SCOPED_TRACE(c.window);
        if (c.setUp) setUpOnAnEarlierRun();
        pid_t app = launch();
        ASSERT_GT(app, 0);
        ASSERT_TRUE(eventually([&] { return socketReady(); })) << logTail();
        if (c.setUp) EXPECT_EQ(runToEnd({"--show"}), 0) << logTail();
        ASSERT_TRUE(eventually([&] { return visibleWindowsNamed(c.window).size() == 1; })) << logTail();
        const Window window = visibleWindowsNamed(c.window).front().id;
        // The window is placed again once the window manager has framed it: wait for the frame within the screen.
        std::optional<test::ScreenEdges> edges;
        const bool inside = eventually([&] {
            edges = test::framedEdges(x.display(), window);
            return edges && edges->top >= 0 && edges->left >= 0 && edges->right <= 1024 && edges->bottom <= 600;
        });
        ASSERT_TRUE(edges.has_value());
        EXPECT_TRUE(inside) << "frame " << edges->left << "," << edges->top << " to " << edges->right << "," << edges->bottom;
        // Still at least as large as it can be used.
        EXPECT_GE(edges->right - edges->left, c.minimumWidth);
        EXPECT_GE(edges->bottom - edges->top, c.minimumHeight);
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
        std::filesystem::remove_all(dir / "config");
        std::filesystem::create_directory(dir / "config");
    }
}

// The reader here, libatspi, finds the accessibility bus through the session bus this process's
// clients find, which the test's bus serves (the root window of this process's own display announces
// none).
TEST_F(ShellProgram, AScreenReaderReadsThePanelItsStateHotKeyAndButtons) {
    test::AccessibilityBus bus(test::servingThisProcess, x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    extraEnvironment.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress()});
    extraEnvironment.push_back({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"});
    setUpOnAnEarlierRun();
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady(); })) << logTail();
    ASSERT_TRUE(bus.waitForApplication(app));
    atspi_init();
    EXPECT_EQ(runToEnd({"--show-panel"}), 0);
    ASSERT_TRUE(eventually([&] { return !visibleWindowsNamed("Sorvano panel").empty(); })) << logTail();
    // The panel is a window of the application, with what it shows inside.
    std::vector<test::ReadElement> tree;
    auto has = [&](const std::string& role, const std::string& name) {
        return std::any_of(tree.begin(), tree.end(), [&](const test::ReadElement& e) { return e.role == role && e.name == name; });
    };
    const bool complete = eventually([&] {
        tree = test::accessibleTree(app);
        return has("push button", "Quit Sorvano");
    });
    std::string read = test::readAloud(tree);
    EXPECT_TRUE(complete) << read;
    EXPECT_TRUE(has("frame", "Sorvano")) << read;
    EXPECT_TRUE(has("label", "Ready")) << read;
    for (const char* button : {"History", "Settings", "Quit Sorvano"}) EXPECT_TRUE(has("push button", button)) << button << "\n" << read;
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const test::ReadElement& e) { return e.name.rfind("Hot key ", 0) == 0; })) << read;
    // The control window, a plain widget too, is a frame with its tabs inside.
    EXPECT_EQ(runToEnd({"--show"}), 0);
    EXPECT_TRUE(eventually([&] {
        tree = test::accessibleTree(app);
        return has("page tab", "History") && has("page tab", "Settings");
    }));
    read = test::readAloud(tree);
    EXPECT_TRUE(std::all_of(tree.begin(), tree.end(), [](const test::ReadElement& e) { return e.depth != 1 || e.role == "frame"; })) << read;
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

TEST_F(ShellProgram, TheTrayMarkIsDrawnSoThePanelShowsIt) {
    auto channels = [](unsigned long pixel) { return std::array<int, 3>{int(pixel >> 16 & 0xff), int(pixel >> 8 & 0xff), int(pixel & 0xff)}; };
    auto near = [&](unsigned long pixel, std::array<int, 3> wanted) {
        const auto got = channels(pixel);
        for (int i = 0; i < 3; ++i) {
            if (std::abs(got[i] - wanted[i]) > 12) return false;
        }
        return true;
    };
    struct Case {
        const char* name;
        std::optional<std::array<int, 3>> trayForeground;  // 8-bit; none: the tray does not say
    };
    for (const Case& c : {Case{"tray asks for orange", std::array<int, 3>{255, 128, 0}}, Case{"tray says nothing", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        std::optional<std::array<unsigned long, 12>> colours;
        if (c.trayForeground) {
            colours.emplace();
            for (int i = 0; i < 3; ++i) (*colours)[i] = (*c.trayForeground)[i] * 257;
        }
        ASSERT_TRUE(test::setTrayColours(x.display(), colours));
        pid_t app = launch();
        ASSERT_GT(app, 0);
        std::optional<test::WindowInfo> icon;
        ASSERT_TRUE(eventually([&] { return (icon = dockedTrayIcon()).has_value(); })) << logTail();
        auto drawn = [&] {
            const auto pixels = test::windowPixels(x.display(), icon->id);
            if (c.trayForeground) {
                return std::count_if(pixels.begin(), pixels.end(), [&](unsigned long p) { return near(p, *c.trayForeground); }) > 16;
            }
            const auto dark = std::count_if(pixels.begin(), pixels.end(), [&](unsigned long p) { return near(p, {0, 0, 0}); });
            const auto light = std::count_if(pixels.begin(), pixels.end(), [&](unsigned long p) { return near(p, {255, 255, 255}); });
            return dark > 16 && light > 16;
        };
        EXPECT_TRUE(eventually(drawn)) << [&] {
            std::map<unsigned long, int> seen;
            for (unsigned long p : test::windowPixels(x.display(), icon->id)) ++seen[p];
            std::string out = "colours of the icon:";
            for (auto [p, n] : seen) out += " " + std::to_string(p) + "x" + std::to_string(n);
            return out;
        }() << logTail();
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }
}

TEST_F(ShellProgram, ActivatingTheTrayIconOpensThePanel) {
    pid_t app = launch();
    ASSERT_GT(app, 0);
    std::optional<test::WindowInfo> icon;
    ASSERT_TRUE(eventually([&] { return (icon = dockedTrayIcon()).has_value(); })) << logTail();
    ASSERT_TRUE(test::onPath("xdotool") || !test::XTestServer::required());
    if (!test::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
    const std::string command = "DISPLAY=" + x.display() + " xdotool mousemove --window " + std::to_string(icon->id) +
                                " 5 5 click 1";
    ASSERT_EQ(test::runCommand(command), 0);
    EXPECT_TRUE(eventually([&] { return !visibleWindowsNamed("Sorvano panel").empty(); })) << logTail();
    EXPECT_EQ(endWith(app, SIGINT), 0) << logTail();
}

TEST_F(ShellProgram, ShowPanelFromASecondLaunchOpensThePanel) {
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady(); })) << logTail();
    if (!test::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
    ASSERT_EQ(test::runCommand("DISPLAY=" + x.display() + " xdotool mousemove 300 200"), 0);
    EXPECT_EQ(runToEnd({"--show-panel"}), 0);
    std::vector<test::WindowInfo> panels;
    EXPECT_TRUE(eventually([&] { return !(panels = visibleWindowsNamed("Sorvano panel")).empty(); })) << logTail();
    // At the cursor, as the command line asks, not beside the tray icon.
    if (!panels.empty()) {
        EXPECT_EQ(panels[0].attributes.x, 300);
        EXPECT_EQ(panels[0].attributes.y, 200);
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0);
}

// A cold start with --show-panel: the panel at the cursor once the application is set up; on a first
// launch the setup window alone, which the panel would only hide.
TEST_F(ShellProgram, ShowPanelOnAColdStartOpensThePanelOnceSetUp) {
    if (!test::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
    ASSERT_EQ(test::runCommand("DISPLAY=" + x.display() + " xdotool mousemove 300 200"), 0);
    for (const bool setUp : {true, false}) {
        SCOPED_TRACE(setUp ? "set up" : "first launch");
        if (setUp) setUpOnAnEarlierRun();
        pid_t app = launch({"--show-panel"});
        ASSERT_GT(app, 0);
        const char* expected = setUp ? "Sorvano panel" : "Sorvano Setup";
        std::vector<test::WindowInfo> shown;
        EXPECT_TRUE(eventually([&] { return !(shown = visibleWindowsNamed(expected)).empty(); })) << logTail();
        if (setUp && !shown.empty()) {
            EXPECT_EQ(shown[0].attributes.x, 300);
            EXPECT_EQ(shown[0].attributes.y, 200);
        }
        EXPECT_TRUE(visibleWindowsNamed(setUp ? "Sorvano Setup" : "Sorvano panel").empty());
        if (setUp) EXPECT_TRUE(eventually([&] { return speechModelsLoaded(); })) << logTail();
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
        // The next row starts from a clean profile.
        std::filesystem::remove_all(dir / "config");
        std::filesystem::create_directory(dir / "config");
        extraEnvironment.clear();
    }
}

TEST_F(ShellProgram, UnwritableDataFolderStillStarts) {
    writeFileAtomically(dir / "a-file", "not a folder");
    dataHome = dir / "a-file/data";
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady() && dockedTrayIcon().has_value(); })) << logTail();
    EXPECT_EQ(runToEnd({"--show"}), 0);
    EXPECT_TRUE(eventually([&] { return visibleWindowsNamed("Sorvano").size() == 1; })) << logTail();
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// Whoever sees the instance socket may end the instance at once (a session ending right after a
// launch): the signal is taken in order from the moment the socket exists. The signal goes out as
// soon as the socket file is created, without the usual polling interval, several times over.
TEST_F(ShellProgram, ASignalAsSoonAsTheSocketAppearsEndsTheInstanceInOrder) {
    const auto runtime = dir / "runtime";
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(runtime / "sorvano.socket");
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, runtime.c_str(), IN_CREATE), 0);
        pid_t app = launch();
        ASSERT_GT(app, 0);
        bool created = false;
        alignas(inotify_event) char buffer[4096];
        eventually([&] { return created; }, [&](std::chrono::milliseconds slice) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(slice.count())) <= 0) return;
            const ssize_t length = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name) == "sorvano.socket") created = true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        });
        ::close(watch);
        ASSERT_TRUE(created) << logTail();
        EXPECT_EQ(endWith(app, SIGTERM), 0) << "round " << round << "\n" << logTail();
    }
}

// On a first launch the setup window downloads the speech model at once. A named pipe where the
// download keeps its partial file is refused, saying so, rather than waited on for ever; a SIGTERM
// then ends the application.
TEST_F(ShellProgram, AFirstLaunchDownloadMeetingANamedPipeSaysSoAndSigtermEndsTheApplication) {
    const auto folder = dir / "data" / "Sorvano" / "Models" / "parakeet-tdt-0.6b";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "encoder-model.onnx.partial").c_str(), 0600), 0);
    pid_t app = launch();
    ASSERT_GT(app, 0);
    const std::string said = "Cannot write " + (folder / "encoder-model.onnx.partial").string() +
                             ": it is a named pipe, not a regular file";
    EXPECT_TRUE(eventually([&] { return logTail().find(said) != std::string::npos; })) << logTail();
    ::kill(app, SIGTERM);
    EXPECT_EQ(test::waitForExitOrKill(app), 0) << logTail();
    std::erase(started, app);
}

// In a Wayland session the hot keys and typing reach only XWayland windows: the user is told at start.
TEST_F(ShellProgram, AWaylandSessionIsNamedAtStart) {
    extraEnvironment = {{"XDG_SESSION_TYPE", "wayland"}};
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady(); })) << logTail();
    EXPECT_NE(logTail().find("sorvano: this is a Wayland session; global hot keys and typing reach only X11 "
                             "(XWayland) windows"),
              std::string::npos)
        << logTail();
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// A tray application that never drew any text quits without loading the system's font
// configuration, which its last release would otherwise load and scan only to throw it away.
TEST_F(ShellProgram, QuittingBeforeAnyTextWasDrawnLoadsNoFontConfiguration) {
    setUpOnAnEarlierRun();
    extraEnvironment.push_back({"FC_DEBUG", "1024"});  // fontconfig names each configuration file it loads
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady() && dockedTrayIcon().has_value(); })) << logTail();
    ASSERT_TRUE(eventually([&] { return speechModelsLoaded(); })) << logTail();  // idle from here
    EXPECT_TRUE(visibleWindowsNamed("Sorvano Setup").empty()) << "set up already: no window to draw text in";
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    EXPECT_EQ(logTail().find("Loading config file"), std::string::npos) << logTail();
}

// Threads read the environment at any moment (an X connection reads it as it opens), so the program
// sets what it sets before its second thread starts: a change beside running threads can free the
// environment's array under a reader. The speech models load on a worker beside the GUI thread.
TEST_F(ShellProgram, NothingChangesTheEnvironmentOnceASecondThreadRuns) {
    setUpOnAnEarlierRun();
    preloadTheEnvironmentGuard();
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady() && dockedTrayIcon().has_value(); })) << logTail();
    ASSERT_TRUE(eventually([&] { return speechModelsLoaded(); })) << logTail();
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    EXPECT_EQ(logTail().find("environment guard:"), std::string::npos) << logTail();
}

// whisper.cpp's compute threads sleep as soon as they wait for each other, instead of spinning: on a
// busy machine spinning threads took the processors from those they waited for, and a recognition
// lasted tens of times as long. The runtime reads that as the process starts, so the program starts
// itself again with it; a policy the user chose stays.
TEST_F(ShellProgram, ItsComputeThreadsSleepWhileTheyWaitUnlessTheUserSaysOtherwise) {
    for (const char* chosen : {"", "active"}) {
        SCOPED_TRACE(*chosen ? "the user's own policy" : "no policy set");
        std::erase_if(extraEnvironment, [](const auto& entry) { return entry.first == "OMP_WAIT_POLICY"; });
        extraEnvironment.push_back({"OMP_WAIT_POLICY", chosen});
        const pid_t app = launch();
        ASSERT_GT(app, 0);
        ASSERT_TRUE(eventually([&] { return socketReady() && dockedTrayIcon().has_value(); })) << logTail();
        std::istringstream environment(readWholeFile("/proc/" + std::to_string(app) + "/environ").value_or(""));
        std::vector<std::string> variables;
        for (std::string variable; std::getline(environment, variable, '\0');) variables.push_back(variable);
        const std::string expected = std::string("OMP_WAIT_POLICY=") + (*chosen ? chosen : "passive");
        EXPECT_EQ(std::count(variables.begin(), variables.end(), expected), 1) << expected;
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }
}

// Ended while its speech models load: the load finishes before the process goes, whose exit would
// otherwise tear the inference library down under it (a crash now and then).
TEST_F(ShellProgram, AQuitWhileTheSpeechModelsLoadEndsInOrder) {
    setUpOnAnEarlierRun();
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return logTail().find("Resolved models:") != std::string::npos; })) << logTail();
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// A later launch whose runtime folder is gone or unset still finds the instance started with one: it
// hands over its request and ends, and the tray keeps one mark.
TEST_F(ShellProgram, ALaunchWithoutTheRuntimeFolderFindsTheRunningInstance) {
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return socketReady() && dockedTrayIcon().has_value(); })) << logTail();
    for (const std::string& runtime : {std::string(), (dir / "gone").string()}) {
        SCOPED_TRACE(runtime.empty() ? "unset" : runtime);
        extraEnvironment = {{"XDG_RUNTIME_DIR", runtime}};
        EXPECT_TRUE(handsOverAndEnds({"--show"})) << logTail();
        extraEnvironment.clear();
        EXPECT_TRUE(eventually([&] { return visibleWindowsNamed("Sorvano").size() == 1; })) << logTail();
        EXPECT_EQ(test::dockedTrayIcons(x.display()).size(), 1u) << "one tray mark";
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

TEST_F(ShellProgram, StaleSocketOfAKilledInstanceDoesNotBlockTheNext) {
    pid_t first = launch();
    ASSERT_TRUE(eventually([&] { return socketReady(); })) << logTail();
    EXPECT_EQ(endWith(first, SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(socketReady()) << "a killed instance leaves its socket";
    pid_t second = launch();
    ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
    EXPECT_EQ(runToEnd({"--show"}), 0);
    EXPECT_TRUE(eventually([&] { return visibleWindowsNamed("Sorvano").size() == 1; })) << logTail();
    EXPECT_EQ(endWith(second, SIGTERM), 0);
}

// A whole dictation in the running program, Shift + Caps Lock held. The end comes by signal right
// after: the entry the dictation added must be in history.json although its save was still pending.
/// The signal that ends the program, and whether it comes only once the text has been typed (else
/// at once after the key's release, while the burst is still being recognised).
class ShellDictation : public ShellDictationBase, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(ShellDictation, ADictationEndedBySignalIsTypedAndInHistory) {
    const auto [signal, afterTheText] = GetParam();
    const auto window = notesWindow();
    ASSERT_TRUE(window->waitReady()) << window->failure();
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    dictatePhrase();

    auto typed = [](const auto& state) { return state.text.find("brown fox") != std::string::npos; };
    if (afterTheText) {
        EXPECT_TRUE(window->waitForState(typed, programsProgress())) << window->text().text << "\n" << logTail();
    }
    // Ending while the burst is still on its way: the application finishes it (typed and kept) first.
    EXPECT_EQ(endWith(app, signal), 0) << logTail();
    // The keys reached the X server before the application ended; the window reads them in its own time.
    EXPECT_TRUE(window->waitForState(typed)) << window->text().text << "\n" << logTail();
    // The entry's save was still pending: it is in history.json all the same.
    const auto history = readWholeFile(dir / "data/Sorvano/history.json").value_or("");
    EXPECT_NE(history.find("brown fox"), std::string::npos) << history;
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, ShellDictation,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT), ::testing::Values(true, false)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == SIGTERM ? "SIGTERM" : "SIGINT") +
                                    (std::get<1>(info.param) ? "AfterTheText" : "WhileRecognising");
                         });

// Connections to a listening socket at `path`, taken or still waiting to be (the kernel's table of
// local sockets names the listener's path for both).
size_t connectionsTo(const std::filesystem::path& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    size_t count = 0;
    constexpr const char* kListening = "00010000";
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, name;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name && name == path.string() &&
            flags != kListening)
            ++count;
    }
    return count;
}

// A start while the last instance is still ending, a toggled dictation in flight: the new start must
// not hand its request to the instance on its way out, which then takes it away with it; it waits for
// that one to be gone and runs as the instance. The text in flight goes where the user was, not into
// a window of ours. The instance is held stopped while the signal and the new start's request reach
// it, so that the two meet whatever the machine's pace.
using ShellStartWhileEnding = ShellDictationBase;

TEST_F(ShellStartWhileEnding, TheNewStartWaitsForTheEndAndRunsAsTheInstance) {
    storeHotKey(controlAltD, DictationMode::toggle);
    const auto window = notesWindow();
    ASSERT_TRUE(window->waitReady()) << window->failure();
    const pid_t first = launchAndDock();
    ASSERT_GT(first, 0) << logTail();
    ASSERT_TRUE(eventually([&] { return speechModelsLoaded(); })) << logTail();
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available());
    ASSERT_NO_FATAL_FAILURE(toggleOnAndSpeak(user));

    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    // To the main thread, which takes a signal to a running process: a stopped one would leave it to
    // whichever of its threads runs first as it goes on, and the request could come in before it.
    ::syscall(SYS_tgkill, first, first, SIGTERM);
    const pid_t second = launch();
    EXPECT_GT(second, 0);
    EXPECT_TRUE(eventually([&] { return connectionsTo(dir / "runtime/sorvano.socket") == 1; }))
        << "the new start reached the instance\n" << logTail();
    ::kill(first, SIGCONT);
    EXPECT_EQ(test::waitForExit(first), 0) << logTail();
    std::erase(started, first);

    const auto ownIcon = [&] {
        const auto icons = test::dockedTrayIcons(x.display());
        return icons.size() == 1 && icons.front().pid == second;
    };
    std::optional<int> secondEnded;
    EXPECT_TRUE(eventually([&] { return ownIcon() || (secondEnded = test::endedWith(second)); })) << logTail();
    ASSERT_FALSE(secondEnded) << "the new start ended, status " << *secondEnded << "\n" << test::fileTail(log, 1 << 20);
    ASSERT_TRUE(ownIcon()) << "the new start runs as the instance\n" << logTail();
    EXPECT_NE(test::fileTail(log, 1 << 20).find("The running instance is ending; this launch runs once it is gone"),
              std::string::npos)
        << "the new start met the instance on its way out\n" << logTail();
    EXPECT_TRUE(visibleWindowsNamed("Sorvano").empty()) << "nothing asked for the control window yet";
    EXPECT_EQ(runToEnd({"--show"}), 0) << logTail();
    std::vector<test::WindowInfo> shown;
    EXPECT_TRUE(eventually([&] { return (shown = visibleWindowsNamed("Sorvano")).size() == 1; })) << logTail();
    if (!shown.empty()) {
        EXPECT_EQ(shown.front().pid, second) << "--show reaches the new instance";
    }

    // Typed into the window the user was in, once, and kept.
    EXPECT_TRUE(window->waitForState([](const auto& state) { return state.text.find("brown fox") != std::string::npos; }))
        << window->text().text << "\n" << logTail();
    const std::string typed = window->text().text;
    EXPECT_EQ(typed.find("brown fox"), typed.rfind("brown fox")) << typed;
    const auto history = readWholeFile(dir / "data/Sorvano/history.json").value_or("");
    EXPECT_NE(history.find("brown fox"), std::string::npos) << history;
    EXPECT_EQ(endWith(second, SIGTERM), 0) << logTail();
}

// The panel and the tray's menu are popups that have the keyboard while they are open. A hot-key press
// then dictates as it does with them closed: the popup steps aside, and the text goes to the window
// that has the focus. The keys are the user's own, from the server's keyboard device.
using ShellDictationWithThePanelOpen = ShellDictationBase;

TEST_F(ShellDictationWithThePanelOpen, TheHotKeyDictatesIntoTheFocusedWindow) {
    struct Popup {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<Popup> popups{
        {"Sorvano panel", [&] { EXPECT_EQ(runToEnd({"--show-panel"}), 0); }},
        // The tray's own menu, opened as the user does, with the icon's other button.
        {"Sorvano menu", [&] {
             const auto icon = dockedTrayIcon();
             ASSERT_TRUE(icon.has_value());
             ASSERT_EQ(xdotool("mousemove --window " + std::to_string(icon->id) + " 4 4 click 3"), 0);
         }},
    };
    for (const Popup& popup : popups) {
        for (const HotKey& row : {shiftCapsLock, controlAltD}) {
            SCOPED_TRACE(std::string(popup.name) + ", " + row.label);
            storeHotKey(row);
            const auto window = notesWindow();
            ASSERT_TRUE(window->waitReady()) << window->failure();
            const pid_t app = launchAndDock();
            ASSERT_GT(app, 0) << logTail();
            popup.open();
            std::vector<test::WindowInfo> shown;
            ASSERT_TRUE(eventually([&] { return !(shown = visibleWindowsNamed(popup.name)).empty(); })) << logTail();
            // It takes the keyboard as it opens: once the application has caught up, it has it.
            ASSERT_TRUE(test::answersPing(x.display(), shown[0].id)) << logTail();

            test::UserKeyboard user(x.display());
            ASSERT_TRUE(user.available());
            pressHotKey(user, row);
            EXPECT_TRUE(eventually([&] { return recording(); })) << logTail();
            EXPECT_TRUE(eventually([&] { return visibleWindowsNamed(popup.name).empty(); })) << "it stepped aside";
            ASSERT_EQ(pulse.play(phrase), 0);
            user.releaseAll();
            EXPECT_TRUE(window->waitForState(
                            [](const auto& state) { return state.text.find("brown fox") != std::string::npos; },
                            programsProgress()))
                << window->text().text << "\n" << logTail();
            EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
        }
    }
}

// The focused window's application has its menu open, with the keyboard: every key goes to it. A
// hot-key press meanwhile was meant for the menu and starts nothing; a recording under way ends as
// usual, and its text is kept in the history but not typed, where its letters would run the menu's
// commands.
using ShellDictationBesideAnotherProgramsMenu = ShellDictationBase;

TEST_F(ShellDictationBesideAnotherProgramsMenu, NothingStartsOrIsTypedWhileTheMenuHasTheKeyboard) {
    struct Row {
        const char* label;
        HotKey key;
        DictationMode mode;
        std::vector<KeySym> menu;  // opens a menu under the held keys of a recording
    };
    const std::vector<Row> rows{
        {"Shift + Caps Lock held, the field's context menu opened meanwhile", shiftCapsLock, DictationMode::pushToTalk,
         {XK_F10}},
        {"Control + Alt + D toggled, the menu bar's menu opened meanwhile", controlAltD, DictationMode::toggle, {XK_F10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        storeHotKey(row.key, row.mode);
        const bool toggle = row.mode == DictationMode::toggle;
        std::filesystem::remove(dir / "data/Sorvano/history.json");
        std::filesystem::remove(log);
        test::GtkMenuWindow window(x.display(), {"my draft"});
        ASSERT_TRUE(window.ready()) << window.log();
        pid_t app = launch();
        ASSERT_GT(app, 0);
        ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value() && speechModelsLoaded(); })) << logTail();
        test::UserKeyboard user(x.display());
        ASSERT_TRUE(user.available());
        const auto keyboardTaken = [&] { return test::keyboardGrabbed(x.display()); };
        const auto logSays = [&](const std::string& text) { return test::fileTail(log, 1 << 20).find(text) != std::string::npos; };

        // The menu bar's menu open: the hot key is the menu's.
        // The menu bar takes the keyboard a moment before its menu is shown: the menu tells whose it is.
        const auto menuShown = [&] {
            return test::keyboardHolderShown(x.display()) == x11::KeyboardHolder::focusedWindowsMenu;
        };
        user.tap(XK_F10);
        ASSERT_TRUE(eventually(menuShown)) << window.log();
        pressHotKey(user, row.key);
        user.releaseAll();
        const std::string leftAlone = "Hotkey press left to the menu open in the focused window";
        EXPECT_TRUE(eventually([&] { return logSays(leftAlone); })) << logTail();
        EXPECT_FALSE(overlayShown());
        user.tap(XK_Escape);
        ASSERT_TRUE(eventually([&] { return !keyboardTaken(); })) << window.log();

        // A recording started with nothing open, the menu opened while it goes on.
        pressHotKey(user, row.key);
        if (toggle) user.releaseAll();
        ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
        ASSERT_EQ(pulse.play(phrase), 0);
        for (const KeySym key : row.menu) user.tap(key);
        ASSERT_TRUE(eventually(menuShown)) << window.log();
        if (toggle) pressHotKey(user, row.key);
        user.releaseAll();
        const std::string notTyped = "a menu is open in the window the text was meant for";
        EXPECT_TRUE(eventually([&] { return logSays(notTyped); })) << logTail();
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
        EXPECT_TRUE(window.saidStartingWith("(activated").empty()) << window.log();
        EXPECT_TRUE(window.saidStartingWith("\"").empty()) << "the field changed\n" << window.log();
        const auto history = readWholeFile(dir / "data/Sorvano/history.json").value_or("");
        EXPECT_NE(history.find("brown fox"), std::string::npos) << history;
    }
}

/// Whether the focus of process `pid`'s application is in a menu, as the accessibility bus announced
/// on the display tells now.
std::optional<bool> focusInAccessibleMenu(const std::string& display, pid_t pid) {
    return AccessibleFocus::shared(display)->focusInMenu(
        pid, true, std::chrono::steady_clock::now() + AccessibleFocus::answerLimit);
}

// A menu that takes the window's keys without a grab, a header bar's popover, opened while a
// recording goes on: only the accessibility bus shows it, here one made slow on purpose as the
// recording goes on (a proxy holds every message a while), as a busy machine's answers come late (a
// build, a video call beside it). The text waits for the answers: with nothing open it lands, late;
// into the popover nothing is typed, where Space would run its first item; and a bus slower than keys
// wait for its answers types nothing either. The text kept in the history, the log says why.
TEST_F(ShellDictationBesideAnotherProgramsMenu, NothingIsTypedIntoAPopoverOpenedDuringTheRecording) {
    // Announced on the display's root window, where the window finds it; the program is pointed at the
    // slow proxy in front of it.
    test::AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    storeHotKey(controlAltD, DictationMode::toggle);
    struct Row {
        const char* label;
        std::chrono::milliseconds delay;  // each message's, each way, from the recording on
        bool popover;                     // opened during the recording
        const char* notTyped;             // the reason in the log; none: the text lands
    };
    const std::vector<Row> rows{
        // A question beside the popover (a dozen calls, and the connection's handshake) takes about a
        // second, where a healthy bus answers in milliseconds.
        {"a slow bus, nothing open", std::chrono::milliseconds(25), false, nullptr},
        {"a slow bus, the popover opened", std::chrono::milliseconds(25), true,
         "a menu is open in the window the text was meant for"},
        {"a bus slower than keys wait, nothing open", 2 * AccessibleFocus::answerLimit, false,
         "the window the text was meant for did not say in time, over the accessibility bus, whether a menu is open "
         "in it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::filesystem::remove(dir / "data/Sorvano/history.json");
        std::filesystem::remove(log);
        test::GtkMenuWindow window(x.display(), {"my draft", "--popover"}, bus.environment());
        ASSERT_TRUE(window.ready()) << window.log();
        ASSERT_TRUE(bus.waitForApplication(window.pid())) << window.log();
        test::DelayingProxy proxy(bus.busAddress(), std::chrono::milliseconds(0));
        ASSERT_TRUE(proxy.available()) << proxy.unavailableReason();
        extraEnvironment.push_back({"AT_SPI_BUS_ADDRESS", proxy.address()});
        pid_t app = launch();
        extraEnvironment.pop_back();
        ASSERT_GT(app, 0);
        ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value() && speechModelsLoaded(); })) << logTail();
        test::UserKeyboard user(x.display());
        ASSERT_TRUE(user.available());

        ASSERT_NO_FATAL_FAILURE(toggleOnAndSpeak(user));
        proxy.setDelay(row.delay);
        if (row.popover) {
            user.tap(XK_F10);
            // Shown, and told over the bus, which GTK does a moment after it shows it: only from then
            // on can anyone know the keys would go to the popover.
            ASSERT_TRUE(eventually([&] {
                return window.said("(menu shown)") == 1 && focusInAccessibleMenu(x.display(), window.pid()) == true;
            })) << window.log();
        }
        pressHotKey(user, controlAltD);
        user.releaseAll();
        if (row.notTyped) {
            const auto logSays = [&] { return test::fileTail(log, 1 << 20).find(row.notTyped) != std::string::npos; };
            EXPECT_TRUE(eventually(logSays)) << logTail();
        } else {
            EXPECT_TRUE(eventually([&] { return window.text().find("brown fox") != std::string::npos; }))
                << window.log() << "\n" << logTail();
        }
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
        EXPECT_TRUE(window.saidStartingWith("(activated").empty()) << window.log();
        if (row.notTyped) {
            EXPECT_TRUE(window.saidStartingWith("\"").empty()) << "the field changed\n" << window.log();
        }
        const auto history = readWholeFile(dir / "data/Sorvano/history.json").value_or("");
        EXPECT_NE(history.find("brown fox"), std::string::npos) << history;
    }
}

// A Whisper model (random weights; each recognition runs the encoder over a whole window, about a
// second here) and the X server going away while it recognises, as at logout: the application ends
// in order instead of tearing down what the recognition is using.
class ShellWhisperDictation : public ShellDictationBase {
protected:
    void SetUp() override {
        ShellDictationBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        useWhisperModel("--decoder short");
        // The recogniser's library starts on a worker at the first recognition.
        preloadTheEnvironmentGuard();
    }
};

TEST_F(ShellWhisperDictation, LosingTheDisplayWhileABurstIsRecognisedEndsInOrder) {
    pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
    // A phrase's recognition begins at the release, or before it once the pause after the phrase has
    // closed its burst (a release that a busy machine takes up late).
    auto recognitionsBegun = [&] {
        const std::string text = test::fileTail(log, 1 << 20);
        size_t count = 0;
        for (size_t at = text.find("Starting transcription"); at != std::string::npos;
             at = text.find("Starting transcription", at + 1))
            ++count;
        return count;
    };
    // A whole dictation first, then the display goes while the next one is recognised.
    dictatePhrase();
    ASSERT_TRUE(eventually([&] { return recognitionsBegun() == 1 && !overlayShown(); })) << logTail();
    dictatePhrase();
    ASSERT_TRUE(eventually([&] { return recognitionsBegun() == 2; })) << logTail();
    x.stop();
    const int status = test::waitForExit(app);
    std::erase(started, app);
    EXPECT_TRUE(status == 0 || status == 1) << "exit status " << status << "\n" << logTail();
    const auto reports = dir / "data/Sorvano/CrashReports";
    EXPECT_TRUE(!std::filesystem::exists(reports) || std::filesystem::is_empty(reports)) << "a crash report was written";
}

TEST(ShellProgramCommandLine, VersionHelpAndNoDisplay) {
    if (!test::toolBuilt("sorvano")) GTEST_SKIP() << "sorvano is not built";
    auto version = test::runTool("sorvano", "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("Sorvano ", 0), 0u) << version.out;
    EXPECT_EQ(version.out.find("unknown"), std::string::npos);
    auto bad = test::runTool("sorvano", "--frobnicate");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage: sorvano"), std::string::npos);
    auto noDisplay = test::runCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                                      test::toolPath("sorvano").string() + "' >/dev/null 2>&1");
    EXPECT_EQ(noDisplay, 1);
}

TEST(ShellInstall, InstalledProgramRunsWithItsDesktopEntryAndIcon) {
    if (!test::toolBuilt("sorvano")) GTEST_SKIP() << "sorvano is not built";
    test::TempDir prefix;
    ASSERT_EQ(test::runCommand("cmake --install '" + test::buildDir().string() + "' --prefix '" + prefix.path().string() +
                               "' > '" + (prefix / "install.log").string() + "' 2>&1"),
              0)
        << test::fileTail(prefix / "install.log");
    const auto program = prefix / "bin/sorvano";
    ASSERT_TRUE(std::filesystem::exists(program));
    test::TempDir out;
    ASSERT_EQ(test::runCommand("'" + program.string() + "' --version > '" + (out / "v").string() + "' 2>&1"), 0);
    EXPECT_EQ(readWholeFile(out / "v").value_or("").rfind("Sorvano ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(prefix / "share/icons/hicolor/scalable/apps/sorvano.svg"));
    EXPECT_TRUE(std::filesystem::exists(prefix / "share/sorvano/silero_vad_v5.onnx"));
    const auto entry = prefix / "share/applications/sorvano.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    if (test::onPath("desktop-file-validate")) {
        EXPECT_EQ(test::runCommand("desktop-file-validate '" + entry.string() + "'"), 0);
    }
}

}  // namespace
}  // namespace sorvano
