/*
 * Tests ObservabilityStore, an SQLite-backed event store. Opening creates folders and files with
 * owner-only permissions in WAL mode. insert stores an envelope and a payload as JSON, with a
 * creation time taken from the injected clock, and query, queryAfter and exportAll read rows back
 * ordered by that time. The fixture gives each test a temporary folder and a ManualClock, so the
 * test chooses creation times. rawSQL and direct sqlite3 calls use separate connections to inspect
 * the schema or plant rows a foreign writer might leave. Error kinds and messages, retention by
 * age then count, and the launch helper's fallback are covered too.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "Observability/ObservabilityDefaults.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
namespace fs = std::filesystem;

namespace {

DeviceContext storeContext() { return DeviceContext{"1.0", "1", "Linux", "Test OS", "Test Box", "en_US"}; }

// Only the message varies, so messages() can tell rows apart by it alone.
Breadcrumb storedCrumb(const std::string& message) {
    return Breadcrumb{"2026-03-01T10:00:00Z", Breadcrumb::Category::pipeline, Breadcrumb::Level::info, message,
                      std::nullopt};
}

ObservabilityEnvelope envelope(ObservabilityEventType type) { return ObservabilityEnvelope(type, storeContext()); }

// Keeps row order, so tests can compare ordering; a payload without a message reads as ?.
std::vector<std::string> messages(const std::vector<StoredEvent>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(nlohmann::json::parse(row.payloadJSON).value("message", "?"));
    return out;
}

// Runs statements through a connection of its own, as another program would.
void rawSQL(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
}

// A store whose rows are created at times the test chooses.
struct ObservabilityStoreTest : ::testing::Test {
    test::TempDir dir;
    ManualClock clock{1'700'000'000.0};
    fs::path path = dir / "events.sqlite3";
    // Declared after dir and path, so the folder exists when the store opens, and the store closes
    // before the folder is removed.
    std::unique_ptr<ObservabilityStore> store = std::make_unique<ObservabilityStore>(path, clock);

    // Inserts breadcrumbs named by their messages, one second apart.
    void insertAll(std::initializer_list<const char*> names, ObservabilityEventType type = ObservabilityEventType::breadcrumb) {
        for (const char* name : names) {
            // Advancing first puts the first row 1 s after the start and gives every row a
            // distinct creation time, so ordering is deterministic.
            clock.advance(1);
            store->insert(type, envelope(type), storedCrumb(name));
        }
    }
};

}  // namespace

TEST(ObservabilityStoreOpen, CreatesPrivateFoldersAndFilesInWriteAheadMode) {
    test::TempDir dir;
    fs::path path = dir / "data" / "Sorvano" / "observability.sqlite3";
    {
        ObservabilityStore store(path);
        EXPECT_EQ(store.journalMode(), "wal");
        store.insert(ObservabilityEventType::breadcrumb, envelope(ObservabilityEventType::breadcrumb), storedCrumb("x"));
        // Both created folders and the database file are private to the owner.
        EXPECT_EQ(sorvano::test::fileMode(dir / "data"), 0700u);
        EXPECT_EQ(sorvano::test::fileMode(dir / "data" / "Sorvano"), 0700u);
        EXPECT_EQ(sorvano::test::fileMode(path), 0600u);
        // With the store still open after an insert, the write-ahead log and shared-memory files
        // exist and carry the same 0600 mode.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path side = path.string() + suffix;
            ASSERT_TRUE(fs::exists(side)) << side;
            EXPECT_EQ(sorvano::test::fileMode(side), 0600u) << side;
        }
    }

    // The schema is what other readers of the file expect.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    std::vector<std::string> names;
    sqlite3_exec(
        handle, "SELECT name FROM sqlite_master WHERE tbl_name = 'events' AND name NOT LIKE 'sqlite_%' ORDER BY name;",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
            return 0;
        },
        &names, nullptr);
    sqlite3_close(handle);
    EXPECT_EQ(names, (std::vector<std::string>{"events", "idx_events_created_at", "idx_events_type_timestamp"}));
}

TEST(ObservabilityStoreOpen, ExistingLooseDatabaseIsTightenedAndExistingFolderLeftAlone) {
    test::TempDir dir;
    // The folder gets 0755 before the store opens, so the check below shows the store does not
    // change a folder it did not create.
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    fs::path path = dir / "events.sqlite3";
    { std::ofstream(path).flush(); }
    fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
    ObservabilityStore store(path);
    EXPECT_EQ(sorvano::test::fileMode(path), 0600u);
    EXPECT_EQ(sorvano::test::fileMode(dir.path()), 0755u);
}

TEST(ObservabilityStoreOpen, FailuresSayWhyAndLeaveTheFileAlone) {
    test::TempDir dir;
    { std::ofstream(dir / "plain-file") << "x"; }
    // The parent is a regular file, so making the folders fails with the filesystem error itself
    // rather than a store error.
    EXPECT_THROW(ObservabilityStore(dir / "plain-file" / "events.sqlite3"), fs::filesystem_error);

    fs::create_directories(dir / "a-folder.sqlite3");
    try {
        ObservabilityStore store(dir / "a-folder.sqlite3");
        FAIL() << "a folder opened as a database";
    } catch (const ObservabilityStoreError& error) {
        EXPECT_EQ(error.kind(), ObservabilityStoreError::Kind::openFailed);
        // rfind at position 0 checks that the message starts with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to open observability database: ", 0), 0u) << error.what();
    }

    // 8192 arbitrary bytes that SQLite must reject as not a database.
    std::string garbage(8192, '\x5A');
    { std::ofstream(dir / "garbage.sqlite3", std::ios::binary) << garbage; }
    try {
        ObservabilityStore store(dir / "garbage.sqlite3");
        FAIL() << "a file that is no database opened";
    } catch (const ObservabilityStoreError& error) {
        EXPECT_NE(std::string(error.what()).find("not a database"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readWholeFile(dir / "garbage.sqlite3"), garbage) << "a foreign file is not overwritten";
}

TEST(ObservabilityStoreOpen, LaunchHelperFallsBackWithALogLineAndAppliesRetention) {
    test::TempDir dir;
    { std::ofstream(dir / "plain-file") << "x"; }
    ScopedLogCapture logs;
    // When the file cannot be created, the helper returns null and logs that events stay in
    // memory.
    EXPECT_EQ(openObservabilityStoreAtLaunch(dir / "plain-file" / "observability.sqlite3"), nullptr);
    EXPECT_TRUE(logs.contains("kept in memory")) << logs.text();

    fs::path path = dir / "Sorvano" / "observability.sqlite3";
    {
        // A clock 1,000,000 s after the epoch makes this row far older than the 30 days the helper
        // keeps.
        ManualClock old(1'000'000.0);
        ObservabilityStore store(path, old);
        store.insert(ObservabilityEventType::breadcrumb, envelope(ObservabilityEventType::breadcrumb), storedCrumb("ancient"));
    }
    auto store = openObservabilityStoreAtLaunch(path);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->exportAll().empty()) << "rows older than 30 days go at launch";

    // XDG_DATA_HOME takes Sorvano directly; without it, HOME/.local/share is used.
    EXPECT_EQ(observabilityStorePath({{"XDG_DATA_HOME", "/data/home"}}), "/data/home/Sorvano/observability.sqlite3");
    EXPECT_EQ(observabilityStorePath({{"HOME", "/home/ann"}}), "/home/ann/.local/share/Sorvano/observability.sqlite3");
}

TEST_F(ObservabilityStoreTest, ReadsNewestFirstByCreationTimeWithTypeFilterAndLimit) {
    // Creation times are one +1 s, two +2, three +3, span +4 and four +5; the query sorts by them,
    // newest first.
    insertAll({"one", "two", "three"});
    clock.advance(1);
    store->insert(ObservabilityEventType::span, envelope(ObservabilityEventType::span), storedCrumb("span-payload"));
    insertAll({"four"});

    EXPECT_EQ(messages(store->query(std::nullopt, 10)),
              (std::vector<std::string>{"four", "span-payload", "three", "two", "one"}));
    // Filter and limit combine: this returns the two newest breadcrumbs and skips the span.
    EXPECT_EQ(messages(store->query(ObservabilityEventType::breadcrumb, 2)), (std::vector<std::string>{"four", "three"}));
    EXPECT_EQ(messages(store->query(ObservabilityEventType::span, 10)), (std::vector<std::string>{"span-payload"}));
    EXPECT_TRUE(store->query(ObservabilityEventType::crash, 10).empty());
    // A zero or negative limit yields no rows.
    EXPECT_TRUE(store->query(std::nullopt, 0).empty());
    EXPECT_TRUE(store->query(std::nullopt, -5).empty());
    EXPECT_EQ(messages(store->exportAll()), messages(store->query(std::nullopt, 100)));

    auto newest = store->query(std::nullopt, 1).front();
    // createdAt is the clock reading at insert, here that of the last insert.
    EXPECT_EQ(newest.createdAt, clock.now());
    EXPECT_EQ(newest.type, ObservabilityEventType::breadcrumb);
    auto env = nlohmann::json::parse(newest.envelopeJSON).get<ObservabilityEnvelope>();
    // The id and timestamp columns copy the envelope's eventId and timestamp.
    EXPECT_EQ(newest.id, env.eventId);
    EXPECT_EQ(newest.timestamp, env.timestamp);
    EXPECT_EQ(nlohmann::json::parse(newest.payloadJSON).get<Breadcrumb>(), storedCrumb("four"));
}

TEST_F(ObservabilityStoreTest, OrderingIgnoresTheTextTimestamps) {
    // Envelopes stamped in the "wrong" order: the row's creation time still decides.
    auto later = envelope(ObservabilityEventType::breadcrumb);
    // The second insert carries an envelope stamped far earlier, but its creation time is later.
    later.timestamp = "2000-01-01T00:00:00Z";
    clock.advance(1);
    store->insert(ObservabilityEventType::breadcrumb, envelope(ObservabilityEventType::breadcrumb), storedCrumb("first"));
    clock.advance(1);
    store->insert(ObservabilityEventType::breadcrumb, later, storedCrumb("second"));
    EXPECT_EQ(messages(store->query(std::nullopt, 10)), (std::vector<std::string>{"second", "first"}));
}

TEST_F(ObservabilityStoreTest, QueryAfterIsStrictlyAfterTheCursorOldestFirst) {
    insertAll({"a", "b", "c", "d"});
    auto all = store->query(std::nullopt, 10);  // d c b a
    EXPECT_EQ(messages(store->queryAfter(0, 10)), (std::vector<std::string>{"a", "b", "c", "d"}));
    // all[2] is b; the cursor is exclusive, so c and d follow, oldest first.
    EXPECT_EQ(messages(store->queryAfter(all[2].createdAt, 10)), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(messages(store->queryAfter(all[2].createdAt, 1)), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(store->queryAfter(all[0].createdAt, 10).empty()) << "the newest row's own time returns nothing";
    EXPECT_TRUE(store->queryAfter(0, -1).empty());
}

TEST_F(ObservabilityStoreTest, InsertFailuresLeaveNoRowAndDescribeThemselves) {
    auto env = envelope(ObservabilityEventType::breadcrumb);
    // Reusing env repeats its eventId, so the next insert breaks the primary key.
    store->insert(ObservabilityEventType::breadcrumb, env, storedCrumb("original"));
    try {
        store->insert(ObservabilityEventType::breadcrumb, env, storedCrumb("duplicate"));
        FAIL() << "a duplicate id was stored";
    } catch (const ObservabilityStoreError& error) {
        EXPECT_EQ(error.kind(), ObservabilityStoreError::Kind::stepFailed);
        EXPECT_EQ(error.description(), "SQLite execution failed: " + error.sqliteMessage());
        EXPECT_NE(error.sqliteMessage().find("UNIQUE"), std::string::npos) << error.sqliteMessage();
        EXPECT_EQ(error.errorDomain(), "ObservabilityStoreError");
        EXPECT_EQ(error.errorCase(), "stepFailed");
    }
    try {
        // The stray byte makes the message invalid UTF-8, so payload encoding fails with
        // encodingFailed and no row is written.
        store->insert(ObservabilityEventType::breadcrumb, envelope(ObservabilityEventType::breadcrumb),
                      storedCrumb("broken \xC3 text"));
        FAIL() << "invalid UTF-8 was stored";
    } catch (const ObservabilityStoreError& error) {
        EXPECT_EQ(error.kind(), ObservabilityStoreError::Kind::encodingFailed);
        EXPECT_STREQ(error.what(), "Failed to encode observability payload");
    }
    EXPECT_EQ(messages(store->exportAll()), (std::vector<std::string>{"original"}));

    struct Case {
        ObservabilityStoreError error;
        const char* text;
    };
    // Each factory puts a fixed phrase before its message, and description() joins the two.
    for (const auto& c : std::vector<Case>{
             {ObservabilityStoreError::openFailed("m"), "Failed to open observability database: m"},
             {ObservabilityStoreError::prepareFailed("m"), "Failed to prepare SQLite statement: m"},
             {ObservabilityStoreError::stepFailed("m"), "SQLite execution failed: m"},
             {ObservabilityStoreError::bindFailed("m"), "SQLite bind failed: m"},
         })
        EXPECT_EQ(c.error.description(), c.text);
}

TEST_F(ObservabilityStoreTest, HostileTextIsStoredAsDataNotAsSQL) {
    auto env = envelope(ObservabilityEventType::breadcrumb);
    // An id shaped like SQL; it must come back byte for byte.
    env.eventId = "x'); DROP TABLE events; --";
    // The explicit length of 37 keeps the embedded NUL and what follows it, which the C-string
    // constructor would cut off.
    std::string nasty = std::string("quote ' and \" and ; and NUL \0 inside", 37);
    store->insert(ObservabilityEventType::breadcrumb, env, storedCrumb(nasty));
    auto rows = store->exportAll();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, env.eventId);
    EXPECT_EQ(nlohmann::json::parse(rows[0].payloadJSON).get<Breadcrumb>().message, nasty);
}

TEST_F(ObservabilityStoreTest, RowsWithUnknownTypesOrNullColumnsAreReadAsTheRulesSay) {
    store.reset();
    // An older or foreign writer: a table without NOT NULL, holding NULLs and unknown kinds.
    fs::path foreign = dir / "foreign.sqlite3";
    // Without NOT NULL constraints, rows hold NULLs: a lacks timestamp and envelope, c lacks
    // payload, d lacks type, and b has a type the store does not know.
    rawSQL(foreign,
           "CREATE TABLE events (id TEXT PRIMARY KEY, timestamp TEXT, type TEXT, envelope_json TEXT, "
           "payload_json TEXT, created_at REAL);"
           "INSERT INTO events VALUES ('a', NULL, 'breadcrumb', NULL, '{}', 1.0);"
           "INSERT INTO events VALUES ('b', 't', 'telemetry', '{}', '{}', 2.0);"
           "INSERT INTO events VALUES ('c', 't', 'span', '{}', NULL, 3.0);"
           "INSERT INTO events VALUES ('d', 't', NULL, '{}', '{}', 4.0);");
    ObservabilityStore reader(foreign, clock);
    auto two = reader.query(std::nullopt, 2);  // d and c by time; d is skipped but counted
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].id, "c");
    // A NULL text column reads as an empty string.
    EXPECT_EQ(two[0].payloadJSON, "");
    auto all = reader.exportAll();
    // exportAll drops b and d, whose types cannot be read, and lists c then a, newest first.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, "a");
    EXPECT_EQ(all[1].timestamp, "");
    EXPECT_EQ(all[1].envelopeJSON, "");
    EXPECT_EQ(all[1].createdAt, 1.0);
    // queryAfter skips the same two rows.
    EXPECT_EQ(reader.queryAfter(0, 10).size(), 2u);
}

TEST(ObservabilityStoreRetention, ByAgeThenByCount) {
    test::TempDir dir;
    int serial = 0;
    // A fresh database with rows created on day 0, 10, 20, 30 and 40; "now" is day 40.
    auto remaining = [&](int64_t days, int64_t max) {
        ManualClock clock(1'700'000'000.0);
        ObservabilityStore store(dir / ("case" + std::to_string(++serial) + ".sqlite3"), clock);
        for (const char* name : {"d0", "d10", "d20", "d30", "d40"}) {
            store.insert(ObservabilityEventType::breadcrumb, envelope(ObservabilityEventType::breadcrumb), storedCrumb(name));
            // Advancing after each insert places the rows on days 0 to 40 and leaves the clock on
            // day 50, which the next line undoes.
            clock.advance(10 * 86400.0);
        }
        clock.advance(-10 * 86400.0);
        store.applyRetention(days, max);
        return messages(store.exportAll());
    };
    using V = std::vector<std::string>;
    // The cutoff is day 10; d10 sits exactly on it and stays, so only rows strictly older go.
    EXPECT_EQ(remaining(30, 10000), (V{"d40", "d30", "d20", "d10"})) << "exactly 30 days old stays";
    EXPECT_EQ(remaining(25, 10000), (V{"d40", "d30", "d20"}));
    // With ample age, the count keeps the two newest rows.
    EXPECT_EQ(remaining(365, 2), (V{"d40", "d30"}));
    // Age removes d0 and d10 first, then the count cuts the remaining three rows to two.
    EXPECT_EQ(remaining(25, 2), (V{"d40", "d30"}));
    EXPECT_EQ(remaining(30, 0), V{});
    // The cutoff equals now, so d40, created at this instant, stays.
    EXPECT_EQ(remaining(0, 10000), V{"d40"}) << "0 days removes everything created before this instant";
    // A negative age gives the same result as 0.
    EXPECT_EQ(remaining(-3, 10000), V{"d40"});
    // A negative count removes every row, as 0 does.
    EXPECT_EQ(remaining(365, -1), V{});
    EXPECT_EQ(remaining(365, 10000).size(), 5u);
}

TEST_F(ObservabilityStoreTest, DeleteAllAndReopenKeepWhatShouldBeKept) {
    insertAll({"kept-1", "kept-2"});
    store.reset();
    // A new store on the same path sees the rows written by the closed one.
    store = std::make_unique<ObservabilityStore>(path, clock);
    EXPECT_EQ(messages(store->exportAll()), (std::vector<std::string>{"kept-2", "kept-1"}));
    store->deleteAll();
    EXPECT_TRUE(store->exportAll().empty());
    // After deleteAll the store keeps accepting inserts.
    insertAll({"after"});
    EXPECT_EQ(messages(store->exportAll()), (std::vector<std::string>{"after"}));
}
