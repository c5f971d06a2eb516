// sorvano-diag as users run it: the built program on a database of the test's own.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "Observability/ObservabilityStore.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
namespace fs = std::filesystem;

namespace {

struct Run {
    int status;
    std::string output;
};

Run diag(const std::string& arguments) {
    std::string command = (test::buildDir() / "bin" / "sorvano-diag").string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(SorvanoDiag, RecordListAndRetentionOnAStore) {
    test::TempDir dir;
    std::string db = "--db " + (dir / "Sorvano" / "observability.sqlite3").string();

    auto recorded = diag("record --breadcrumbs 4 --errors 3 --spans 2 " + db);
    ASSERT_EQ(recorded.status, 0) << recorded.output;
    EXPECT_NE(recorded.output.find("4 breadcrumbs, 3 errors and 2 spans"), std::string::npos) << recorded.output;

    auto all = diag("list --limit 100 " + db);
    ASSERT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(lineCount(all.output), 9u) << all.output;
    auto errors = diag("list --type error --limit 2 " + db);
    EXPECT_EQ(lineCount(errors.output), 2u) << errors.output;
    EXPECT_NE(errors.output.find("\"errorDomain\":\"CaptureError\""), std::string::npos) << errors.output;
    EXPECT_EQ(lineCount(diag("list --type span --limit=1 " + db).output), 1u);

    {
        ObservabilityStore store(dir / "Sorvano" / "observability.sqlite3");
        auto rows = store.query(std::nullopt, 100);
        ASSERT_EQ(rows.size(), 9u);
        EXPECT_NE(all.output.substr(0, all.output.find('\n')).find(rows[0].id), std::string::npos)
            << "newest first, as the store reads them";
    }

    auto kept = diag("retention --days 30 --max 5 " + db);
    ASSERT_EQ(kept.status, 0) << kept.output;
    EXPECT_NE(kept.output.find("Removed 4 events"), std::string::npos) << kept.output;
    EXPECT_EQ(lineCount(diag("list --limit 100 " + db).output), 5u);
    EXPECT_NE(diag("retention --days 0 --max 10000 " + db).output.find("0 remain"), std::string::npos);
}

TEST(SorvanoDiag, BadCommandLinesAndUnopenableStoresSayWhy) {
    test::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    std::string db = "--db " + (dir / "events.sqlite3").string();
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    for (const auto& c : std::vector<Case>{
             {"", 2, "usage: sorvano-diag <verb>"},
             {"bogus", 2, "unknown verb \"bogus\""},
             {"list --type log " + db, 2, "--type is one of error, breadcrumb, span, crash"},
             {"list --limit ten " + db, 2, "--limit takes a whole number"},
             {"list --colour " + db, 2, "unknown option --colour"},
             {"record --errors -1 " + db, 2, "cannot be negative"},
             {"retention --days", 2, "--days needs a value"},
             {"list --db " + (dir / "file" / "events.sqlite3").string(), 1, "cannot open the event store"},
         }) {
        auto run = diag(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
    EXPECT_FALSE(fs::exists(dir / "events.sqlite3")) << "a refused command line touches nothing";
    EXPECT_EQ(diag("--help").status, 0);
}

namespace {

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Every entry of the folder with its type, size and mode, to show that nothing in it changed.
std::map<std::string, std::string> folderState(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        auto status = fs::symlink_status(entry.path());
        const size_t bytes = fs::is_regular_file(status) ? std::hash<std::string>{}(fileBytes(entry.path())) : 0;
        state[entry.path().filename().string()] = std::to_string(int(status.type())) + " " +
                                                  std::to_string(test::fileMode(entry.path())) + " " +
                                                  std::to_string(bytes);
    }
    return state;
}

void sqlite(const fs::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

}  // namespace

TEST(SorvanoDiag, HostileStoresAndTargetsAreRefusedAndLeftAsTheyWere) {
    test::TempDir dir;
    const fs::path ours = dir / "ours.sqlite3", foreign = dir / "foreign.sqlite3", empty = dir / "empty.sqlite3";
    const fs::path foreignEvents = dir / "ev2.db";
    ASSERT_EQ(diag("record --db " + ours.string()).status, 0);
    sqlite(foreign, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES('keep');");
    fs::permissions(foreign, fs::perms(0644), fs::perm_options::replace);
    sqlite(foreignEvents, "CREATE TABLE events(id INTEGER PRIMARY KEY, what TEXT); INSERT INTO events(what) VALUES('keep');");
    fs::permissions(foreignEvents, fs::perms(0644), fs::perm_options::replace);
    { std::ofstream(empty).flush(); }
    fs::permissions(empty, fs::perms(0644), fs::perm_options::replace);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "device-link");
    const auto before = folderState(dir.path());

    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    const auto db = [](const fs::path& path) { return " --db " + path.string(); };
    for (const auto& c : std::vector<Case>{
             // Reading verbs change nothing: no mode, journal, table or file of their own.
             {"list" + db(foreign), 1, "belongs to another program"},
             {"summary" + db(foreign), 1, "belongs to another program"},
             {"list" + db(empty), 1, "is not an event store"},
             {"summary" + db(empty), 1, "is not an event store"},
             {"list" + db(dir / "missing.sqlite3"), 1, "there is no event store"},
             // A writing verb refuses another program's database before touching it.
             {"record" + db(foreign), 1, "belongs to another program"},
             {"retention" + db(foreign), 1, "belongs to another program"},
             // Also when its table has our table's name: no journal mode or file mode is changed.
             {"record" + db(foreignEvents), 1, "its table \"events\" has other columns"},
             {"retention" + db(foreignEvents), 1, "its table \"events\" has other columns"},
             {"list" + db(foreignEvents), 1, "its table \"events\" has other columns"},
             // Names SQLite would keep in memory report nothing as stored.
             {"record --db ''", 1, "is not a file path"},
             {"record --db :memory:", 1, "is not a file path"},
             {"record --db 'file:x?mode=memory'", 1, "is not a file path"},
             // Limits that would empty the store.
             {"retention --days -1" + db(ours), 2, "--days cannot be negative"},
             {"retention --max -1" + db(ours), 2, "--max cannot be negative"},
             {"retention --max lots" + db(ours), 2, "takes a whole number"},
             {"list --limit -1" + db(ours), 2, "--limit cannot be negative"},
             // A bundle is never renamed over something that is not a plain file.
             {"bundle --out " + (dir / "pipe").string() + db(ours), 1, "not a regular file"},
             {"bundle --out " + (dir / "device-link").string() + db(ours), 1, "not a regular file"},
         }) {
        auto run = diag(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
    EXPECT_EQ(folderState(dir.path()), before);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(SorvanoDiag, WritesToAStoreThatCannotBeWrittenFailTheCommand) {
    test::TempDir dir;
    const fs::path db = dir / "store" / "events.sqlite3";
    ASSERT_EQ(diag("record --db " + db.string()).status, 0);
    fs::permissions(db, fs::perms(0400), fs::perm_options::replace);
    fs::permissions(db.parent_path(), fs::perms(0500), fs::perm_options::replace);
    const std::string prefix = test::unprivilegedPrefix();
    const std::string before = fileBytes(db);
    for (const char* verb : {"record", "retention --max 0"}) {
        const std::string command = prefix + (test::buildDir() / "bin" / "sorvano-diag").string() + " " + verb +
                                    " --db " + db.string() + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << verb << "\n" << output;
        EXPECT_NE(output.find("cannot be written"), std::string::npos) << verb << "\n" << output;
        EXPECT_EQ(output.find("Recorded"), std::string::npos) << output;
    }
    EXPECT_EQ(fileBytes(db), before);
    fs::permissions(db.parent_path(), fs::perms(0700), fs::perm_options::replace);
}
