// sorvano-dictate as a user runs it: on a private desktop and sound server, the hot key pressed with
// xdotool, speech played into the microphone; and its refusals of a bad command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QTest>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "AccessibilityBus.hpp"
#include "History/HistoryFile.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "PausedSpeech.hpp"
#include "PulseTestServer.hpp"
#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include "../Desktop/ClipboardManager.hpp"

namespace sorvano {
namespace {

using namespace test;

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

/// The lines of the text that start with `prefix`, without it.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}
std::vector<std::string> lines(const fs::path& log, const std::string& prefix) { return linesOf(readAll(log), prefix); }

/// Waits until the log, or the output read from a pipe, holds `count` lines that start with `prefix`.
bool printed(const fs::path& log, const std::string& prefix, size_t count) {
    return QTest::qWaitFor([&] { return lines(log, prefix).size() >= count; }, 60000);
}
bool printed(OutputPipe& output, const std::string& prefix, size_t count) {
    return QTest::qWaitFor([&] { return linesOf(output.text(), prefix).size() >= count; }, 60000);
}

// What the tool is driven with on a desktop: the tool itself, xdotool to press its hot key, and a sound
// server to speak into. Call through SORVANO_REQUIRE_DICTATION_RIG, which ends the test when one is missing.
void requireDictationRig(const TestDesktop& desktop, const PulseTestServer& sound) {
    ASSERT_TRUE(toolBuilt("sorvano-dictate"));
    SORVANO_REQUIRE_PROGRAM("xdotool");
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!sound.available()) GTEST_SKIP() << sound.unavailableReason();
}
#define SORVANO_REQUIRE_DICTATION_RIG(desktop, sound)                                \
    do {                                                                             \
        requireDictationRig(desktop, sound);                                         \
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return; \
    } while (0)

/// Starts sorvano-dictate with the test engine on the desktop, its data in `data`; its output into the
/// log, or into `outputFd`.
pid_t startDictation(const TestDesktop& desktop, const PulseTestServer& sound, const fs::path& data,
                     const fs::path& config, const fs::path& log, EnvironmentOverrides environment = {},
                     int outputFd = -1) {
    environment.insert(environment.end(), {{"DISPLAY", desktop.display()},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"PULSE_SERVER", sound.serverAddress()},
                                           {"XDG_DATA_HOME", data.string()},
                                           {"XDG_CONFIG_HOME", config.string()}});
    return spawnProcess({toolPath("sorvano-dictate").string(), "--engine", "test"}, environment, log, -1, outputFd);
}

bool xdotool(const TestDesktop& desktop, const std::string& arguments) {
    return runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) == 0;
}

/// Holds Shift and presses Caps Lock, the hot key.
bool pressHotKey(const TestDesktop& desktop) {
    return xdotool(desktop, "keydown shift") && xdotool(desktop, "key Caps_Lock");
}

/// Waits for the microphone to open, which the tool's log says, or for `tool` to end: what is played
/// before that is never heard.
bool listening(const fs::path& log, pid_t tool = -1) {
    const std::string opened = std::string("[AudioCapture] recording from PulseAudio source ") + PulseTestServer::microphoneName;
    (void)QTest::qWaitFor([&] { return !lines(log, opened).empty() || endedWith(tool); }, 60000);
    return !lines(log, opened).empty();
}

/// Holds the hot key and waits for the tool to listen: "state capturing" comes with the press, the
/// microphone opens after it (on a loaded machine, seconds after).
bool holdHotKey(const TestDesktop& desktop, const fs::path& log) {
    return pressHotKey(desktop) && printed(log, "state capturing", 1) && listening(log);
}

/// Plays the file into the microphone, taking events meanwhile; true once it has played.
bool speak(const PulseTestServer& sound, const fs::path& wav) {
    auto playing = std::async(std::launch::async, [&] { return sound.play(wav); });
    if (!QTest::qWaitFor([&] { return playing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         120000))
        return false;
    return playing.get() == 0;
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

// A run killed outright (SIGKILL) cannot remove its folder of stand-in models from the temporary folder;
// the next run removes it, and only the folders of runs that have ended: a live run's stays, and so does
// whatever bears such a name without being such a folder of this user (a link and what it points at, a
// file, another user's folder).
TEST(DictateTool, FoldersOfKilledRunsAreRemovedByTheNextRun) {
    ASSERT_TRUE(toolBuilt("sorvano-dictate"));
    TempDir dir;
    const fs::path temporary = dir / "tmp";
    fs::create_directory(temporary);
    auto start = [&](const std::string& run) {
        const fs::path log = dir / (run + ".log");
        const pid_t pid = spawnProcess({toolPath("sorvano-dictate").string(), "--engine", "test"},
                                       {{"QT_QPA_PLATFORM", "offscreen"},
                                        {"TMPDIR", temporary.string()},
                                        {"XDG_DATA_HOME", (dir / "data").string()}},
                                       log);
        EXPECT_TRUE(printed(log, "ready ", 1)) << readAll(log);
        return pid;
    };
    auto runFolders = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary))
            if (entry.path().filename().string().rfind("sorvano-dictate-", 0) == 0)
                names.insert(entry.path().filename().string());
        return names;
    };

    const pid_t killed = start("killed");
    const auto left = runFolders();
    ASSERT_EQ(left.size(), 1u);
    ::kill(killed, SIGKILL);
    waitForExit(killed);
    ASSERT_EQ(runFolders(), left);

    const pid_t live = start("live");
    const auto liveFolders = runFolders();
    ASSERT_EQ(liveFolders.size(), 1u);
    EXPECT_NE(liveFolders, left) << "the killed run's folder is left";

    fs::create_directory(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "kept").flush();
    fs::create_directory_symlink(dir / "elsewhere", temporary / "sorvano-dictate-Link00");
    std::ofstream(temporary / "sorvano-dictate-File00").flush();
    std::set<std::string> others{"sorvano-dictate-Link00", "sorvano-dictate-File00"};
    if (::geteuid() == 0) {
        fs::create_directory(temporary / "sorvano-dictate-Other0");
        ASSERT_EQ(::chown((temporary / "sorvano-dictate-Other0").c_str(), 65534, 65534), 0);
        others.insert("sorvano-dictate-Other0");
    }
    const pid_t next = start("next");
    auto now = runFolders();
    for (const auto& name : liveFolders) EXPECT_TRUE(now.contains(name)) << "a live run's folder goes";
    for (const auto& name : others) EXPECT_TRUE(now.contains(name)) << name;
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept"));
    EXPECT_EQ(now.size(), liveFolders.size() + others.size() + 1);

    for (const pid_t run : {live, next}) {
        ::kill(run, SIGTERM);
        EXPECT_EQ(waitForExit(run), 0);
    }
    EXPECT_EQ(runFolders(), others) << "a run that ends in order removes its own";
}

TEST(DictateTool, TypesWhatIsSpokenWhileTheHotKeyIsHeldAndPrintsItsHistory) {
    TestDesktop desktop;
    PulseTestServer sound;
    SORVANO_REQUIRE_DICTATION_RIG(desktop, sound);
    AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    TestWindow::Options options = TestWindow::Options().withTitle("Notes").withAppId("org.example.Notes");
    options.environment = bus.environment();
    auto window = desktop.openWindow(options);
    ASSERT_TRUE(window->waitReady()) << window->failure();

    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_EQ(spans.size(), 3u);
    const fs::path log = dir / "dictate.log";
    const pid_t tool = startDictation(desktop, sound, dir / "data", dir / "config", log, bus.environment());
    ASSERT_GT(tool, 0);

    ASSERT_TRUE(printed(log, "ready ", 1)) << readAll(log);
    // What listens is the test engine, not the Parakeet model whose place it takes.
    EXPECT_EQ(lines(log, "ready "), std::vector<std::string>{"test"});
    EXPECT_EQ(readAll(log).find("ParakeetEngine"), std::string::npos) << readAll(log);
    ASSERT_TRUE(holdHotKey(desktop, log)) << readAll(log);
    EXPECT_TRUE(speak(sound, dir / "paused.wav"));
    ASSERT_TRUE(printed(log, "history ", spans.size())) << readAll(log);
    ASSERT_TRUE(xdotool(desktop, "keyup shift"));
    ASSERT_TRUE(printed(log, "overlay dismissed", 1)) << readAll(log);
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

// The bursts that arrive while the hot key is still held go in by paste, past its held Shift; the
// user's clipboard, copied in another program before, comes back after each, and is still theirs once
// the tool has ended and the program they copied in has gone.
TEST(DictateTool, TheUsersClipboardOutlivesTheTool) {
    TestDesktop desktop;
    PulseTestServer sound;
    SORVANO_REQUIRE_DICTATION_RIG(desktop, sound);
    SORVANO_REQUIRE_PROGRAM("xclip");
    auto window = desktop.openWindow(TestWindow::Options().withTitle("Notes"));
    ASSERT_TRUE(window->waitReady()) << window->failure();
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_FALSE(spans.empty());
    const pid_t copier = ownClipboard(dir, desktop.display(), "MYCLIP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboardData(desktop.display()) == "MYCLIP"; }, 60000));

    const fs::path log = dir / "dictate.log";
    const pid_t tool = startDictation(desktop, sound, dir / "data", dir / "config", log);
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(printed(log, "ready ", 1)) << readAll(log);
    ASSERT_TRUE(holdHotKey(desktop, log)) << readAll(log);
    EXPECT_TRUE(speak(sound, dir / "paused.wav"));
    ASSERT_TRUE(printed(log, "history ", spans.size())) << readAll(log);
    ASSERT_TRUE(xdotool(desktop, "keyup shift"));
    ASSERT_TRUE(printed(log, "overlay dismissed", 1)) << readAll(log);
    EXPECT_NE(readAll(log).find("via clipboard paste"), std::string::npos) << readAll(log);
    ASSERT_TRUE(QTest::qWaitFor([&] { return readAll(log).find("Clipboard restored") != std::string::npos; }, 60000))
        << readAll(log);
    ::kill(tool, SIGTERM);
    EXPECT_EQ(waitForExit(tool), 0) << readAll(log);
    stopProcess(copier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clipboardData(desktop.display()) == "MYCLIP"; }, 10000))
        << clipboardData(desktop.display()).value_or("(nobody serves the clipboard)");
}

/// How many entries history.json holds; none while it is missing or unreadable.
size_t storedEntries(const fs::path& file) {
    const auto json = nlohmann::json::parse(readAll(file), nullptr, false);
    return json.is_array() ? json.size() : 0;
}

// A burst whose save the full disk refused reaches history.json when the tool is ended once the disk
// has room again; while the disk is still full, the tool says the history was not saved, names what is
// lost and fails, also when it is ended while another program holds the history's lock (its last save
// then waits, and the save due a second after the burst comes due behind it).
TEST(DictateTool, EndingWritesTheHistoryTheFullDiskRefused) {
    TestDesktop desktop;
    PulseTestServer sound;
    SORVANO_REQUIRE_DICTATION_RIG(desktop, sound);
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_FALSE(spans.empty());
    // The first phrase and the pause after it: one burst each time it is played.
    ASSERT_EQ(runCommand("sox " + (dir / "paused.wav").string() + " " + (dir / "phrase.wav").string() + " trim 0 " +
                         std::to_string(spans[0].end + 1.5)),
              0);
    struct Case {
        const char* name;
        bool roomAgain;
        bool lockHeld;
    };
    const Case cases[] = {
        {"room again before the end", true, false},
        {"still full at the end", false, false},
        {"still full, the history's lock held at the end", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool roomAgain = c.roomAgain;
        ScratchFilesystem disk(512 * 1024);
        if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
        const fs::path history = disk / "Sorvano" / "history.json";
        const fs::path log = dir / (std::string(c.name) + ".log");
        if (c.lockHeld) {
            // The user's history so far, which each save reads before it finds the disk full.
            std::vector<TranscriptionEntry> earlier;
            for (int i = 0; i < 1000; ++i)
                earlier.push_back(TranscriptionEntry::make(makeUUID(), 1'700'000'000.0 - i, std::string(200, 'w'), 1, {},
                                                           {}, TextFormattingMode::raw));
            fs::create_directory(disk / "Sorvano");
            writeFileAtomically(history, encodeHistoryFile(earlier));
        }
        const pid_t tool = startDictation(desktop, sound, disk.path(), dir / "config", log);
        ASSERT_GT(tool, 0);
        ASSERT_TRUE(printed(log, "ready ", 1)) << readAll(log);
        ASSERT_TRUE(holdHotKey(desktop, log)) << readAll(log);
        if (roomAgain) {
            EXPECT_TRUE(speak(sound, dir / "phrase.wav"));
            ASSERT_TRUE(printed(log, "history ", 1)) << readAll(log);
            ASSERT_TRUE(QTest::qWaitFor([&] { return storedEntries(history) == lines(log, "history ").size(); }, 60000))
                << readAll(log);
        }
        disk.fill();
        if (c.lockHeld) {
            // Ended as soon as the burst is in the history, before its save a second later, while another
            // program holds the history's lock: the last save waits, and that save comes due behind it.
            auto playing = std::async(std::launch::async, [&] { return sound.play(dir / "phrase.wav"); });
            ASSERT_TRUE(printed(log, "history ", 1)) << readAll(log);
            FolderLockHold otherProgram(disk / "Sorvano");
            ASSERT_TRUE(otherProgram.held());
            ::kill(tool, SIGTERM);
            QTest::qWait(1500);  // the other program's hold
            otherProgram.release();
            EXPECT_EQ(playing.get(), 0);
            ASSERT_TRUE(xdotool(desktop, "keyup shift"));
        } else {
            EXPECT_TRUE(speak(sound, dir / "phrase.wav"));
            ASSERT_TRUE(printed(log, "history ", roomAgain ? 2 : 1)) << readAll(log);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return readAll(log).find("No space left on device") != std::string::npos; }, 60000))
                << readAll(log);
            ASSERT_TRUE(xdotool(desktop, "keyup shift"));
            if (roomAgain) fs::remove(disk / ".filler");
            ::kill(tool, SIGTERM);
        }
        const int status = waitForExit(tool);

        if (roomAgain) {
            EXPECT_EQ(status, 0) << readAll(log);
            // Every burst the tool put in the history (a phrase whose sound came late on a busy machine
            // may be two), the one saved before the disk filled and those it refused.
            EXPECT_EQ(storedEntries(history), lines(log, "history ").size()) << readAll(log);
            EXPECT_GE(storedEntries(history), 2u) << readAll(log);
        } else {
            EXPECT_EQ(status, 1) << readAll(log);
            EXPECT_NE(readAll(log).find("sorvano-dictate: the history could not be saved: "), std::string::npos)
                << readAll(log);
            // The burst the disk refused is named by its time, the one the tool printed with it.
            std::istringstream lines(readAll(log));
            std::string line;
            while (std::getline(lines, line) && line.rfind("history ", 0) != 0) {
            }
            const auto entry = nlohmann::json::parse(line.rfind("history ", 0) == 0 ? line.substr(8) : "", nullptr, false);
            ASSERT_TRUE(entry.is_object()) << readAll(log);
            EXPECT_NE(readAll(log).find("; lost: 1 new entry at " + entry.value("timestamp", std::string("?"))),
                      std::string::npos)
                << readAll(log);
        }
    }
}

// Its output piped into a program that reads the first line and ends (`sorvano-dictate | head -1`):
// what the tool prints after that goes nowhere, and it goes on, saving each burst in the history, and
// ends in order.
TEST(DictateTool, GoesOnOnceNobodyReadsItsOutput) {
    TestDesktop desktop;
    PulseTestServer sound;
    SORVANO_REQUIRE_DICTATION_RIG(desktop, sound);
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_FALSE(spans.empty());
    const fs::path log = dir / "dictate.log";
    const fs::path history = dir / "data" / "Sorvano" / "history.json";
    OutputPipe output;
    const pid_t tool = startDictation(desktop, sound, dir / "data", dir / "config", log, {}, output.writeEnd());
    output.childStarted();
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(printed(output, "ready ", 1)) << readAll(log);
    output.closeReader();
    // The press prints that the overlay shows.
    ASSERT_TRUE(pressHotKey(desktop));
    const auto ended = [&] { return "ended with status " + std::to_string(endedWith(tool).value_or(-1)) + "\n" + readAll(log); };
    ASSERT_TRUE(listening(log, tool)) << ended();
    EXPECT_TRUE(speak(sound, dir / "paused.wav"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return storedEntries(history) >= spans.size() || endedWith(tool); }, 60000));
    ASSERT_FALSE(endedWith(tool)) << ended();
    ::kill(tool, SIGTERM);
    EXPECT_EQ(waitForExit(tool), 0) << readAll(log);
    EXPECT_TRUE(xdotool(desktop, "keyup shift"));
    EXPECT_GE(storedEntries(history), spans.size()) << readAll(log);
}

}  // namespace
}  // namespace sorvano
