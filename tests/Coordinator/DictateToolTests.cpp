// sorvano-dictate as a user runs it: on a private desktop and sound server, the hot key pressed with
// xdotool, speech played into the microphone; and its refusals of a bad command line.

#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AccessibilityBus.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "PausedSpeech.hpp"
#include "PulseTestServer.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

using namespace test;

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

/// The lines of the log that start with `prefix`, without it.
std::vector<std::string> lines(const fs::path& log, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(readAll(log));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}

TEST(DictateTool, RefusesABadCommandLine) {
    TempDir dir;
    ASSERT_TRUE(toolBuilt("sorvano-dictate"));
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"--engine", "mlx"}, 2, "unknown engine: mlx"},
        {{"--speed", "2"}, 2, "usage: sorvano-dictate"},
        {{"stray"}, 2, "usage: sorvano-dictate"},
        // No desktop is needed to find that there is nothing to load.
        {{"--engine", "susurra", "--models", dir.path().string()}, 1, "no Whisper model in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv{toolPath("sorvano-dictate").string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const fs::path log = dir / "tool.log";
        fs::remove(log);
        const pid_t pid = spawnProcess(argv, {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_DATA_HOME", dir.path().string()}},
                                       log);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitForExit(pid), c.status);
        EXPECT_NE(readAll(log).find(c.says), std::string::npos) << readAll(log);
    }
}

// Asked for with --help, the usage is the tool's output, not an error.
TEST(DictateTool, HelpIsPrintedAsOutput) {
    for (const char* tool : {"sorvano-dictate", "sorvano-record", "sorvano-transcribe", "sorvano-replay"}) {
        SCOPED_TRACE(tool);
        if (!toolBuilt(tool)) continue;
        const auto run = runTool(tool, "--help");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(std::string("usage: ") + tool, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(DictateTool, TypesWhatIsSpokenWhileTheHotKeyIsHeldAndPrintsItsHistory) {
    ASSERT_TRUE(toolBuilt("sorvano-dictate"));
    SORVANO_REQUIRE_PROGRAM("xdotool");
    TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    PulseTestServer sound;
    if (!sound.available()) GTEST_SKIP() << sound.unavailableReason();
    AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    TestWindow::Options options = TestWindow::Options().withTitle("Notes").withAppId("org.example.Notes");
    options.environment = bus.environment();
    auto window = desktop.openWindow(options);
    ASSERT_TRUE(window->waitReady()) << window->failure();

    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_EQ(spans.size(), 3u);
    EnvironmentOverrides environment = bus.environment();
    environment.insert(environment.end(), {{"DISPLAY", desktop.display()},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"PULSE_SERVER", sound.serverAddress()},
                                           {"XDG_DATA_HOME", (dir / "data").string()},
                                           {"XDG_CONFIG_HOME", (dir / "config").string()}});
    const fs::path log = dir / "dictate.log";
    const pid_t tool = spawnProcess({toolPath("sorvano-dictate").string(), "--engine", "test"}, environment, log);
    ASSERT_GT(tool, 0);
    auto printed = [&](const std::string& prefix, size_t count) {
        return QTest::qWaitFor([&] { return lines(log, prefix).size() >= count; }, 60000);
    };
    auto xdotool = [&](const std::string& arguments) {
        return runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) == 0;
    };

    ASSERT_TRUE(printed("ready ", 1)) << readAll(log);
    // What listens is the test engine, not the Parakeet model whose place it takes.
    EXPECT_EQ(lines(log, "ready "), std::vector<std::string>{"test"});
    EXPECT_EQ(readAll(log).find("ParakeetEngine"), std::string::npos) << readAll(log);
    ASSERT_TRUE(xdotool("keydown shift"));
    ASSERT_TRUE(xdotool("key Caps_Lock"));
    ASSERT_TRUE(printed("state capturing", 1)) << readAll(log);
    auto playing = std::async(std::launch::async, [&] { return sound.play(dir / "paused.wav"); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return playing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000));
    EXPECT_EQ(playing.get(), 0);
    ASSERT_TRUE(printed("history ", spans.size())) << readAll(log);
    ASSERT_TRUE(xdotool("keyup shift"));
    ASSERT_TRUE(printed("overlay dismissed", 1)) << readAll(log);
    ::kill(tool, SIGTERM);
    EXPECT_EQ(waitForExit(tool), 0) << "the history is written on the way out";

    // Each printed entry is what reached the window, in order, and what the history file keeps.
    std::string expected;
    for (const auto& entry : lines(log, "history ")) {
        const auto json = nlohmann::json::parse(entry, nullptr, false);
        ASSERT_TRUE(json.is_object()) << entry;
        EXPECT_EQ(json.value("appBundleIdentifier", ""), "org.example.Notes");
        expected += (expected.empty() ? "" : " ") + json.value("text", "");
    }
    EXPECT_EQ(lines(log, "result ").size(), spans.size());
    EXPECT_TRUE(window->waitForText(expected)) << window->text().text << "\nexpected: " << expected;
    TranscriptionHistoryStore stored(dir / "data" / "Sorvano");
    EXPECT_EQ(stored.entries().size(), spans.size());
}

}  // namespace
}  // namespace sorvano
