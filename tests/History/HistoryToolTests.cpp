#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HistoryFixture.hpp"
#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "app/History/HistoryFile.hpp"

namespace sorvano {
namespace {

using test::TempDir;

class HistoryTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::toolBuilt("sorvano-history")) GTEST_SKIP() << "sorvano-history is not built";
    }
    test::ToolRun run(const std::string& arguments) {
        return test::runTool("sorvano-history", "--dir '" + dir.path().string() + "' " + arguments);
    }
    TempDir dir;
};

TEST_F(HistoryTool, EveryVerbIsOnDiskWhenTheToolExits) {
    const auto added = run("add 'Meeting notes for Monday' --app-id org.mozilla.firefox --app-name Firefox --mode clean --duration 1.5");
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string id = added.out.substr(0, added.out.find('\n'));
    ASSERT_EQ(run("add 'second entry'").status, 0);
    EXPECT_EQ(decodeHistoryFile(*readWholeFile(dir / "history.json")).entries.size(), 2u);

    const auto found = run("search firefox");
    EXPECT_NE(found.out.find("Meeting notes for Monday"), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find("second entry"), std::string::npos);
    EXPECT_NE(run("list").out.find("second entry"), std::string::npos);

    const auto exported = dir / "transcription-history.json";
    ASSERT_EQ(run("export '" + exported.string() + "'").status, 0);
    EXPECT_EQ(nlohmann::json::parse(*readWholeFile(exported)).size(), 2u);

    ASSERT_EQ(run("delete " + id).status, 0);
    EXPECT_EQ(run("delete " + id).status, 1);
    EXPECT_EQ(decodeHistoryFile(*readWholeFile(dir / "history.json")).entries.size(), 1u);
    EXPECT_EQ(run("add '  '").status, 1);
    ASSERT_EQ(run("clear").status, 0);
    EXPECT_EQ(*readWholeFile(dir / "history.json"), "[]");
    EXPECT_EQ(run("add x --mode shouty").status, 2);
}

// The entry add makes stands first and is the one it names, whatever the clock says: set back behind
// the history (its entries dated a month ahead), also when the history is full and its last entry goes.
// Its output piped into a program that has ended (`sorvano-history add TEXT | true`): the entry is
// saved, and the tool ends as it would have, its printed id gone nowhere, not killed by the pipe.
TEST_F(HistoryTool, AnAddWhoseOutputNobodyReadsEndsAsSaved) {
    TempDir logs;
    const int status = test::runToolIntoClosedPipe(
        "sorvano-history", {"--dir", dir.path().string(), "add", "into a closed pipe"}, logs / "add.log");
    EXPECT_EQ(status, 0) << test::fileTail(logs / "add.log");
    const auto entries = decodeHistoryFile(*readWholeFile(dir / "history.json")).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "into a closed pipe");
}

TEST_F(HistoryTool, TheAddedEntryStandsFirstWhateverTheClockSays) {
    const double ahead = static_cast<double>(std::time(nullptr)) + 30 * 86400;
    for (const size_t count : {size_t(3), TranscriptionHistoryStore::defaultMaxEntries}) {
        SCOPED_TRACE(std::to_string(count) + " entries");
        std::vector<TranscriptionEntry> stored;
        for (size_t i = 0; i < count; ++i)
            stored.push_back(TranscriptionEntry::make(makeUUID(), ahead - static_cast<double>(i), "entry", 1, {}, {},
                                                      TextFormattingMode::raw));
        writeFileAtomically(dir / "history.json", encodeHistoryFile(stored));
        const auto added = run("add 'said just now'");
        ASSERT_EQ(added.status, 0) << added.err;
        const auto entries = decodeHistoryFile(*readWholeFile(dir / "history.json")).entries;
        ASSERT_EQ(entries.size(), std::min(count + 1, TranscriptionHistoryStore::defaultMaxEntries));
        EXPECT_EQ(entries.front().text, "said just now");
        EXPECT_EQ(entries.front().id + "\n", added.out);
        EXPECT_EQ(entries.back().id, stored[entries.size() - 2].id) << "only the last entry may go";
        EXPECT_EQ(run("list").out.substr(0, 36) + "\n", added.out);
    }
}

// A verb that changes the history succeeds only once the change is on disk; one that cannot read the
// history fails rather than showing it empty or replacing it.
TEST_F(HistoryTool, NothingIsReportedSavedThatIsNotOnDisk) {
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    auto at = [&](const std::filesystem::path& folder, const std::string& arguments) {
        return test::runTool("sorvano-history", "--dir '" + folder.string() + "' " + arguments);
    };
    ASSERT_EQ(at(disk.path(), "add 'kept words'").status, 0);
    const auto id = at(disk.path(), "list").out.substr(0, 36);
    const auto before = readWholeFile(disk / "history.json");
    disk.makeReadOnly();
    for (const std::string& verb : std::vector<std::string>{"add 'lost words'", "clear", "delete " + id}) {
        SCOPED_TRACE(verb);
        const auto run = at(disk.path(), verb);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
    }
    EXPECT_EQ(readWholeFile(disk / "history.json"), before);
    EXPECT_NE(at(disk.path(), "list").out.find("kept words"), std::string::npos);

    // A file named as the folder: nothing is saved, and the file keeps its bytes and mode.
    writeFileAtomically(dir / "afile.json", "mine", std::filesystem::perms(0644));
    for (const std::string verb : {"add words", "list"}) {
        const auto run = at(dir / "afile.json", verb);
        EXPECT_EQ(run.status, 1) << verb;
        EXPECT_NE(run.err.find("not a directory"), std::string::npos) << run.err;
    }
    EXPECT_EQ(readWholeFile(dir / "afile.json"), "mine");
    EXPECT_EQ(test::fileMode(dir / "afile.json"), 0644u);

    // A named pipe as history.json answers at once and stays a pipe.
    std::filesystem::create_directory(dir / "piped");
    ASSERT_EQ(::mkfifo((dir / "piped" / "history.json").c_str(), 0644), 0);
    for (const std::string verb : {"list", "add words"}) {
        const auto run = at(dir / "piped", verb);
        EXPECT_EQ(run.status, 1) << verb;
        EXPECT_NE(run.err.find("named pipe"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "piped" / "history.json"));
}

// add says its entry was not saved only when the file does not hold it: also when the disk has room
// again just after its save failed, while the save that came due a second after the add, as another
// program held the history's lock, still waits to run.
TEST_F(HistoryTool, AnEntryToldNotSavedIsNotInTheFile) {
    test::ScratchFilesystem disk(8 * 1024 * 1024);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    // Large enough that a save takes a moment to read it.
    writeFileAtomically(disk / "history.json", encodeHistoryFile(test::longEntries(2000, 1000)));
    disk.fill();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, disk.path().c_str(), IN_DELETE), 0);
    test::FolderLockHold otherProgram(disk.path());
    ASSERT_TRUE(otherProgram.held());
    const auto log = dir / "add.log";
    const pid_t tool = test::spawnProcess(
        {test::toolPath("sorvano-history").string(), "--dir", disk.path().string(), "add", "said just now"}, {}, log);
    ASSERT_GT(tool, 0);
    // The other program's hold, which the tool's save waits out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    otherProgram.release();
    // Room comes back the moment a save gives up its replacement file.
    pollfd deleted{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&deleted, 1, 60'000), 1) << test::fileTail(log);
    std::filesystem::remove(disk / ".filler");
    ::close(watch);
    const int status = test::waitForExit(tool);

    const auto stored = decodeHistoryFile(*readWholeFile(disk / "history.json")).entries;
    const bool held = std::any_of(stored.begin(), stored.end(), [](const auto& e) { return e.text == "said just now"; });
    const auto said = readWholeFile(log).value_or("");
    if (status == 0) {
        EXPECT_TRUE(held) << said;
        EXPECT_EQ(said, stored.front().id + "\n");
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(held) << said;
        EXPECT_NE(said.find("the entry was not saved: "), std::string::npos) << said;
    }
}

// Two processes adding at once: every entry of both is kept.
TEST_F(HistoryTool, TwoProcessesAddingAtOnceLoseNothing) {
    constexpr int kEach = 50;
    auto adder = [this](const std::string& name, int& failures) {
        for (int i = 0; i < kEach; ++i)
            if (run("add '" + name + " " + std::to_string(i) + "'").status != 0) ++failures;
    };
    int failuresA = 0, failuresB = 0;
    std::thread a(adder, "a", std::ref(failuresA)), b(adder, "b", std::ref(failuresB));
    a.join();
    b.join();
    EXPECT_EQ(failuresA + failuresB, 0);
    const auto stored = decodeHistoryFile(*readWholeFile(dir / "history.json")).entries;
    std::set<std::string> texts;
    for (const auto& entry : stored) texts.insert(entry.text);
    EXPECT_EQ(stored.size(), 2u * kEach);
    EXPECT_EQ(texts.size(), 2u * kEach);
}

// Folders the user names keep their modes; only what the tool makes is private.
TEST_F(HistoryTool, NamedFoldersKeepTheirModes) {
    std::filesystem::create_directory(dir / "docs");
    ::chmod((dir / "docs").c_str(), 0755);
    std::filesystem::create_directory_symlink(dir / "docs", dir / "link");
    for (const char* folder : {"docs", "link"}) {
        EXPECT_EQ(test::runTool("sorvano-history", "--dir '" + (dir / folder).string() + "' list").status, 0);
        EXPECT_EQ(test::runTool("sorvano-history", "--dir '" + (dir / folder).string() + "' add words").status, 0);
    }
    EXPECT_EQ(test::fileMode(dir / "docs"), 0755u);
    EXPECT_EQ(test::fileMode(dir / "docs" / "history.json"), 0600u);
    EXPECT_EQ(run("add words").status, 0);
    EXPECT_EQ(test::runTool("sorvano-history", "--dir '" + (dir / "made" / "here").string() + "' add words").status, 0);
    EXPECT_EQ(test::fileMode(dir / "made"), 0700u);
    EXPECT_EQ(test::fileMode(dir / "made" / "here"), 0700u);
}

// An add that would take the file past what the reader takes leaves out the oldest entries, says so,
// and leaves a file that the next run reads.
TEST_F(HistoryTool, AnAddPastTheReadLimitLeavesOutTheOldest) {
    const auto stored = test::historyNearTheReadLimit(583, 57'000);
    writeFileAtomically(dir / "history.json", encodeHistoryFile(stored));
    const auto added = run("add " + std::string(120'000, 'y'));
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.err.find("Left out the oldest entry"), std::string::npos) << added.err;
    EXPECT_LE(std::filesystem::file_size(dir / "history.json"), TranscriptionHistoryStore::maxFileBytes);
    const auto kept = decodeHistoryFile(*readWholeFile(dir / "history.json", TranscriptionHistoryStore::maxFileBytes));
    ASSERT_EQ(kept.entries.size(), 583u);
    EXPECT_EQ(kept.entries.front().id + "\n", added.out);
    EXPECT_EQ(kept.entries.back().id, stored[581].id);
}

// Entries that share an id are deleted one at a time, by the ids the list shows.
TEST_F(HistoryTool, EntriesSharingAnIdAreDeletedOneAtATime) {
    std::vector<TranscriptionEntry> entries;
    for (const char* id : {"ABCDEF12-1111-4111-8111-111111111111", "abcdef12-1111-4111-8111-111111111111",
                           "ABCDEF12-1111-4111-8111-111111111111"})
        entries.push_back(TranscriptionEntry::make(id, 1'700'000'000.0, std::string("text of ") + id, 1, {}, {},
                                                   TextFormattingMode::raw));
    writeFileAtomically(dir / "history.json", encodeHistoryFile(entries));
    auto listedIds = [this] {
        std::vector<std::string> ids;
        std::istringstream lines(run("list").out);
        for (std::string line; std::getline(lines, line);) ids.push_back(line.substr(0, 36));
        return ids;
    };
    const auto ids = listedIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    for (size_t deleted = 1; deleted <= 3; ++deleted) {
        const auto removed = run("delete " + ids[deleted % 3]);  // the second, the third, then the first
        ASSERT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(listedIds().size(), 3 - deleted);
    }
}

// list counts words as the history window does, one word in the singular.
TEST_F(HistoryTool, ListCountsWordsAsTheWindowDoes) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0 words"}, {1, "1 word"}, {2, "2 words"}, {21, "21 words"}};
    std::vector<TranscriptionEntry> entries;
    for (const auto& [count, words] : cases) {
        auto entry = TranscriptionEntry::make(makeUUID(), 1'700'000'000.0, "text", 1, {}, {}, TextFormattingMode::raw);
        entry.wordCount = count;
        entries.push_back(entry);
    }
    writeFileAtomically(dir / "history.json", encodeHistoryFile(entries));
    std::istringstream lines(run("list").out);
    for (const auto& [count, words] : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << words;
        EXPECT_NE(line.find(" " + words + "  "), std::string::npos) << line;
    }
}

// Stored texts and application names reach the terminal as text: controls, C1 controls and line
// separators are written as escapes, so that every entry stays on its line and nothing restyles it.
TEST_F(HistoryTool, ListAndSearchShowControlsAsEscapes) {
    const std::string hostile = "red\x1b[31m\xc2\x9b" "2J\xe2\x80\xa8next\nline\rback\x07";
    std::vector<TranscriptionEntry> entries{
        TranscriptionEntry::make(makeUUID(), 1'700'000'000.0, "found " + hostile, 1, "org.example.App",
                                 "App " + hostile, TextFormattingMode::raw),
        TranscriptionEntry::make(makeUUID(), 1'700'000'000.0, "plain words", 1, "org.example.Other", std::nullopt,
                                 TextFormattingMode::raw),
    };
    writeFileAtomically(dir / "history.json", encodeHistoryFile(entries));
    for (const std::string verb : {"list", "search found"}) {
        SCOPED_TRACE(verb);
        const auto shown = run(verb);
        ASSERT_EQ(shown.status, 0) << shown.err;
        for (const std::string raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xa8", "\r", "\x07"})
            EXPECT_EQ(shown.out.find(raw), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("App red\\x1b[31m\\u009b2J\\u2028next\\nline\\rback\\x07  found red"),
                  std::string::npos)
            << shown.out;
        EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), verb == "list" ? 2 : 1) << shown.out;
    }
}

// A save killed before it put the new file in place leaves its temporary file beside the history; the
// next save removes it, and only it: other files of the folder stay.
TEST_F(HistoryTool, TemporaryFilesOfKilledSavesAreRemovedByTheNextSave) {
    writeFileAtomically(dir / "history.json", encodeHistoryFile(test::longEntries(100, 80'000)));
    auto temporaries = [this] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const auto name = entry.path().filename().string();
            if (name.rfind(".history.json.", 0) == 0 && name.size() == 20 &&
                std::all_of(name.begin() + 14, name.end(), [](char c) { return std::isalnum(c) != 0; }))
                names.push_back(name);
        }
        return names;
    };
    // Killed as soon as its temporary file shows; a save that was quicker than the look is tried again.
    for (int attempt = 0; attempt < 20 && temporaries().empty(); ++attempt) {
        const pid_t saver = test::spawnProcess(
            {test::toolPath("sorvano-history").string(), "--dir", dir.path().string(), "add", "killed words"}, {},
            dir / "saver.log");
        ASSERT_GT(saver, 0);
        for (int status = 0; ::waitpid(saver, &status, WNOHANG) != saver;) {
            if (!temporaries().empty()) {
                ::kill(saver, SIGKILL);
                test::waitForExit(saver);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const auto left = temporaries();
    ASSERT_FALSE(left.empty()) << "no save was caught in the middle of its write";

    struct Name {
        const char* name;
        bool kept;
    };
    const Name others[] = {
        {".history.json.corrupt-20261212T184159Z.AbC123", false},  // a copy of a damaged history being kept
        {"history.json.corrupt-20261212T184159Z", true},
        {".settings.json.AbC123", true},
        {".history.json.tmp", true},
        {"history.json.AbC123", true},
        {".history.json.AbC12", true},
        {".history.json.corrupt-.AbC123", true},
        {".history.json.AbC12!", true},
    };
    for (const auto& other : others) writeFileAtomically(dir / other.name, "keep");
    const auto added = run("add 'next words'");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(temporaries().empty());
    for (const auto& other : others) EXPECT_EQ(std::filesystem::exists(dir / other.name), other.kept) << other.name;
    EXPECT_EQ(decodeHistoryFile(*readWholeFile(dir / "history.json")).entries.front().text, "next words");
}

// The tool takes what the settings tool takes: text that is not UTF-8 is refused, as is a value out of
// the range the history keeps, with the option named; the history is left as it was.
TEST_F(HistoryTool, AddRefusesTextThatIsNotUTF8AndValuesOutOfRange) {
    ASSERT_EQ(run("add 'kept words'").status, 0);
    const auto before = readWholeFile(dir / "history.json");
    struct Case {
        std::string arguments;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"add \"$(printf 'caf\\351')\"", "the text is not UTF-8 text"},
        {"add words --app-name \"$(printf 'caf\\351')\"", "--app-name is not UTF-8 text"},
        {"add words --app-id \"$(printf '\\377app')\"", "--app-id is not UTF-8 text"},
        {"add words --duration 1e308", "durationSeconds must be between 0 and 86400"},
        {"add words --duration -2", "durationSeconds must be between 0 and 86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto refused = run(c.arguments);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }
    EXPECT_EQ(readWholeFile(dir / "history.json"), before);
}

}  // namespace
}  // namespace sorvano
