#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Shared/Files.hpp"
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

}  // namespace
}  // namespace sorvano
