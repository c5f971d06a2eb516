/*
 * Keeps observability events in one SQLite table, opened from a file either read-write or
 * read-only. Read-write creates a private file, checks that the file holds nothing but its own
 * events table, switches to write-ahead logging and creates the schema. Read-only needs an
 * existing events table and, when no log file exists, opens the file as immutable through a URI.
 * Every statement runs inside queue_.sync, is prepared and finalized per call through
 * StatementGuard, and takes its bindings as SQLiteValue variants. Schema statements go through
 * withBusyRetry; ordinary reads and writes throw ObservabilityStoreError at the first failing
 * step.
 */
#include "Observability/ObservabilityStore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <cerrno>
#include <system_error>
#include <variant>

#include "Shared/Files.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalModeWAL = "PRAGMA journal_mode=WAL;";
constexpr const char* kSynchronousNormal = "PRAGMA synchronous=NORMAL;";
// created_at is the store clock's time at insert, not the envelope's timestamp; all ordering and
// retention use it.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    envelope_json TEXT NOT NULL,\n"
    "    payload_json TEXT NOT NULL,\n"
    "    created_at REAL NOT NULL\n"
    ");";
constexpr const char* kCreateTypeTimestampIndex =
    "CREATE INDEX IF NOT EXISTS idx_events_type_timestamp ON events(type, timestamp);";
constexpr const char* kCreateCreatedAtIndex = "CREATE INDEX IF NOT EXISTS idx_events_created_at ON events(created_at);";
constexpr const char* kInsert =
    "INSERT INTO events(id, timestamp, type, envelope_json, payload_json, created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?);";
// Newest first; the bound limit is clamped to at least 0 before it reaches here.
constexpr const char* kQueryAny =
    "SELECT id, timestamp, type, envelope_json, payload_json, created_at\n"
    "FROM events\n"
    "ORDER BY created_at DESC\n"
    "LIMIT ?;";
constexpr const char* kQueryType =
    "SELECT id, timestamp, type, envelope_json, payload_json, created_at\n"
    "FROM events\n"
    "WHERE type = ?\n"
    "ORDER BY created_at DESC\n"
    "LIMIT ?;";
// Rows strictly after the given created_at, oldest first; a row created exactly at that instant is
// left out.
constexpr const char* kQueryAfter =
    "SELECT id, timestamp, type, envelope_json, payload_json, created_at\n"
    "FROM events\n"
    "WHERE created_at > ?\n"
    "ORDER BY created_at ASC\n"
    "LIMIT ?;";
constexpr const char* kExportAll =
    "SELECT id, timestamp, type, envelope_json, payload_json, created_at\n"
    "FROM events\n"
    "ORDER BY created_at DESC;";
constexpr const char* kDeleteOlderThan = "DELETE FROM events WHERE created_at < ?;";
// In SQLite, LIMIT -1 means no limit, so this deletes everything except the newest N rows by
// created_at; N = 0 deletes every row.
constexpr const char* kDeleteBeyondCount =
    "DELETE FROM events\n"
    "WHERE id IN (\n"
    "    SELECT id FROM events\n"
    "    ORDER BY created_at DESC\n"
    "    LIMIT -1 OFFSET ?\n"
    ");";
constexpr const char* kDeleteAll = "DELETE FROM events;";
constexpr const char* kJournalModeQuery = "PRAGMA journal_mode;";
// Lists every table in the file, including SQLite's internal sqlite_ tables, which are filtered
// out below.
constexpr const char* kListTables = "SELECT name FROM sqlite_master WHERE type = 'table';";
// Ordered by cid, so the names come back in column order and can be compared with kEventColumns
// directly.
constexpr const char* kListEventColumns = "SELECT name FROM pragma_table_info('events') ORDER BY cid;";
// Compared for exact equality, order included: an extra, missing or reordered column makes the
// table foreign.
const std::vector<std::string> kEventColumns{"id", "timestamp", "type", "envelope_json", "payload_json", "created_at"};
// Used both as SQLite's busy timeout and as the deadline for the retry loops below.
constexpr int kBusyTimeoutMs = 2000;
constexpr double kSecondsPerDay = 86400.0;

// The encodingFailed text ignores `message`; the other kinds append SQLite's text.
std::string describe(ObservabilityStoreError::Kind kind, const std::string& message) {
    switch (kind) {
        case ObservabilityStoreError::Kind::openFailed: return "Failed to open observability database: " + message;
        case ObservabilityStoreError::Kind::prepareFailed: return "Failed to prepare SQLite statement: " + message;
        case ObservabilityStoreError::Kind::stepFailed: return "SQLite execution failed: " + message;
        case ObservabilityStoreError::Kind::bindFailed: return "SQLite bind failed: " + message;
        case ObservabilityStoreError::Kind::encodingFailed: return "Failed to encode observability payload";
    }
    return message;
}

// Supplies the case text for ReportableError; any value outside the listed enumerators gives
// "unknown".
const char* caseName(ObservabilityStoreError::Kind kind) {
    switch (kind) {
        case ObservabilityStoreError::Kind::openFailed: return "openFailed";
        case ObservabilityStoreError::Kind::prepareFailed: return "prepareFailed";
        case ObservabilityStoreError::Kind::stepFailed: return "stepFailed";
        case ObservabilityStoreError::Kind::bindFailed: return "bindFailed";
        case ObservabilityStoreError::Kind::encodingFailed: return "encodingFailed";
    }
    return "unknown";
}

// "file:/path?immutable=1", with every byte outside the unreserved set escaped.
std::string immutableFileURI(const fs::path& path) {
    // Every byte outside the unreserved set is escaped, so '?', '#' or '%' in a path cannot be
    // read as URI syntax; "/tmp/a b" becomes "file:/tmp/a%20b?immutable=1".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : fs::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    return uri + "?immutable=1";
}

void restrictToOwner(const std::string& path) {
    struct stat st {};
    // Acts only on an existing regular file that belongs to the effective user and has any group
    // or other bits set; 0644 becomes 0600. A missing file, or a failing chmod, is silently passed
    // over.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::chmod(path.c_str(), st.st_mode & 0700);
}

// SQLite gives its journal and shared-memory files the mode of the database file, so creating the
// database 0600 ourselves keeps all three private. Failures are left for SQLite to report.
void createDatabaseFile(const fs::path& databasePath) {
    // O_EXCL leaves an existing file and its mode alone; only a newly created file gets 0600 (less
    // the umask). It is closed at once, and SQLite opens it afterwards.
    int fd = ::open(databasePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Finalizes the statement however the block is left.
struct StatementGuard {
    sqlite3_stmt* statement;
    // sqlite3_finalize accepts a null statement, so the guard is harmless even if no statement was
    // prepared.
    ~StatementGuard() { sqlite3_finalize(statement); }
};

}  // namespace

// The raw SQLite text is kept separately from the full message built by describe.
ObservabilityStoreError::ObservabilityStoreError(Kind kind, std::string sqliteMessage)
    : ReportableError("ObservabilityStoreError", caseName(kind), describe(kind, sqliteMessage)),
      kind_(kind),
      sqliteMessage_(std::move(sqliteMessage)) {}

struct ObservabilityStore::SQLiteValue {
    // Each alternative selects one sqlite3_bind_* call in bind; a brace-initialised std::string,
    // double or int64_t picks its alternative.
    std::variant<std::string, double, int64_t, std::nullptr_t> value;
};

ObservabilityStore::ObservabilityStore(const fs::path& databasePath, const Clock& clock)
    : ObservabilityStore(databasePath, Access::readWrite, clock) {}

ObservabilityStore::ObservabilityStore(const fs::path& databasePath, Access access, const Clock& clock)
    : databasePath_(databasePath), clock_(clock) {
    // SQLite takes these names for databases that live in memory; the store is a file or nothing.
    const std::string name = databasePath.string();
    // rfind(…, 0) == 0 is a prefix test: "file:anything" is rejected just like an empty name or
    // ":memory:".
    if (name.empty() || name == ":memory:" || name.rfind("file:", 0) == 0)
        throw ObservabilityStoreError::openFailed("\"" + name + "\" is not a file path");
    if (access == Access::readOnly) {
        std::error_code ec;
        // With the error_code overload, a failed existence check counts as "not there" instead of
        // throwing.
        if (!fs::exists(databasePath, ec))
            throw ObservabilityStoreError::openFailed("there is no event store at " + name);
        // A reader of a write-ahead-log database creates the log and its index when they are missing
        // and cannot remove them again. Missing, they hold nothing unsaved, so the file alone is read
        // as it stands.
        const bool logPresent = fs::exists(name + "-wal", ec);
        // SQLITE_OPEN_URI is set only for the immutable form; with a log present, the plain name
        // is opened without it.
        open(SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | (logPresent ? 0 : SQLITE_OPEN_URI),
             logPresent ? name : immutableFileURI(databasePath));
        try {
            queue_.sync([this] { checkHoldsOnlyEvents(true); });
        } catch (...) {
            // A constructor that throws never runs the destructor, so the connection has to be
            // closed here before rethrowing.
            close();
            throw;
        }
        return;
    }

    // Error texts and window titles end up in this database: folders made for it are private.
    ensurePrivateDirectory(databasePath.parent_path());
    struct stat st {};
    // A missing path passes, since stat fails; an existing directory, device or pipe is refused
    // before anything is created.
    if (::stat(databasePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw ObservabilityStoreError::openFailed(name + " is not a regular file");
    createDatabaseFile(databasePath);
    // Without SQLITE_OPEN_CREATE, SQLite will not make the file, so it relies on
    // createDatabaseFile having made it just above.
    open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, name);
    try {
        queue_.sync([this] {
            // sqlite3_db_readonly returns 1 when the file could only be opened for reading, for
            // example when its permissions deny writing.
            if (sqlite3_db_readonly(db_, "main") == 1)
                throw ObservabilityStoreError::openFailed(databasePath_.string() + " cannot be written");
            // Another program's database is looked at, never changed: no mode, journal or table of ours.
            checkHoldsOnlyEvents(false);
            // Runs only after the foreign-content check, and also covers journal files left over
            // from earlier runs.
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) restrictToOwner(databasePath_.string() + suffix);
            // The journal mode is switched before the schema is created, so the tables and indexes
            // are written under the WAL journal.
            switchToWriteAheadLog();
            for (const char* statement : {kSynchronousNormal, kCreateTable, kCreateTypeTimestampIndex, kCreateCreatedAtIndex})
                executeWhileBusy(statement);
        });
    } catch (...) {
        // Same reason as the read-only path: without this the connection would stay open after the
        // throw.
        close();
        throw;
    }
    // The journal files exist now; keep them as private as the database.
    for (const char* suffix : {"-wal", "-shm"}) restrictToOwner(databasePath.string() + suffix);
}

void ObservabilityStore::open(int flags, const std::string& name) {
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can return a handle even when it fails; that handle is read for its message
    // and then closed.
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? lastErrorMessage(db) : "Unknown";
        if (db) sqlite3_close_v2(db);
        throw ObservabilityStoreError::openFailed(message);
    }
    if (!db) throw ObservabilityStoreError::openFailed("Unknown");
    db_ = db;
    // Set on the queue like every other use of the connection, so SQLite waits up to 2000 ms for a
    // lock before reporting busy.
    queue_.sync([this] { sqlite3_busy_timeout(db_, kBusyTimeoutMs); });
}

void ObservabilityStore::close() {
    queue_.sync([this] { sqlite3_close_v2(db_); });
    // Cleared so that the destructor does not close the connection a second time after a
    // constructor failure.
    db_ = nullptr;
}

void ObservabilityStore::checkHoldsOnlyEvents(bool eventsRequired) {
    bool hasEvents = false;
    std::vector<std::string> others;
    withBusyRetry([&] {
        // Reset inside the lambda, because withBusyRetry can run it again after a busy attempt.
        hasEvents = false;
        others.clear();
        StatementGuard guard{prepare(kListTables)};
        int rc;
        while ((rc = sqlite3_step(guard.statement)) == SQLITE_ROW) {
            // Tables named with the sqlite_ prefix belong to SQLite itself and count neither as
            // events nor as foreign tables.
            std::string table = columnText(guard.statement, 0);
            if (table == "events")
                hasEvents = true;
            else if (table.rfind("sqlite_", 0) != 0)
                others.push_back(table);
        }
        return rc;
    });
    if (!others.empty())
        throw ObservabilityStoreError::openFailed(databasePath_.string() + " belongs to another program (it holds a table \"" +
                                                  others.front() + "\")");
    if (hasEvents) {
        // A table of the same name made by someone else is as foreign as any other table.
        std::vector<std::string> columns;
        withBusyRetry([&] {
            // Cleared for the same reason: a retried attempt must not append the column names
            // twice.
            columns.clear();
            StatementGuard guard{prepare(kListEventColumns)};
            int rc;
            while ((rc = sqlite3_step(guard.statement)) == SQLITE_ROW) columns.push_back(columnText(guard.statement, 0));
            return rc;
        });
        if (columns != kEventColumns)
            throw ObservabilityStoreError::openFailed(databasePath_.string() +
                                                      " belongs to another program (its table \"events\" has other columns)");
    }
    // Read-only opens require the table; read-write opens accept an empty file and create the
    // table afterwards.
    if (eventsRequired && !hasEvents)
        throw ObservabilityStoreError::openFailed(databasePath_.string() + " is not an event store (it holds no events)");
}

void ObservabilityStore::withBusyRetry(const std::function<int()>& step) {
    // The busy timeout covers waiting for a lock, but SQLite gives up at once where waiting could
    // deadlock (two openers both creating the schema); those attempts are repeated until the same
    // timeout has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        int rc;
        try {
            rc = step();
        } catch (const ObservabilityStoreError&) {
            // Reading the schema to prepare a statement can find the database busy as well.
            rc = sqlite3_errcode(db_);
            // The low byte of an extended result code is its primary code, so extended busy and
            // locked codes are retried too.
            if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) throw;
        }
        if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) return;
        const int primary = rc & 0xff;
        // Any error other than busy or locked fails at once; busy or locked results are retried
        // until the deadline passes.
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
            throw ObservabilityStoreError::stepFailed(lastErrorMessage(db_));
        // Each retry waits at least 5 ms, so there are at most about 400 retries within the 2000
        // ms deadline.
        sqlite3_sleep(5);
    }
}

void ObservabilityStore::executeWhileBusy(const char* sql) {
    withBusyRetry([&] {
        StatementGuard guard{prepare(sql)};
        return sqlite3_step(guard.statement);
    });
}

void ObservabilityStore::switchToWriteAheadLog() {
    // The pragma answers with the mode in force; while another connection holds the file it can stay
    // in the old one, which is worth another try.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        std::string mode;
        withBusyRetry([&] {
            StatementGuard guard{prepare(kJournalModeWAL)};
            int rc = sqlite3_step(guard.statement);
            if (rc == SQLITE_ROW) mode = columnText(guard.statement, 0);
            return rc;
        });
        if (mode == "wal" || std::chrono::steady_clock::now() >= deadline) return;
        sqlite3_sleep(5);
    }
}

ObservabilityStore::~ObservabilityStore() {
    // After close() has already run on a failed construction, db_ is null and nothing is closed
    // twice.
    if (db_) close();
}

std::string ObservabilityStore::lastErrorMessage(sqlite3* db) {
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    return message ? message : "Unknown SQLite error";
}

std::string ObservabilityStore::columnText(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    if (!text) return {};
    // The text is read before its length, and the explicit length keeps embedded zero bytes; a
    // NULL column gives an empty string.
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, index)));
}

sqlite3_stmt* ObservabilityStore::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // A length of -1 means SQLite reads the SQL up to its terminating zero.
    int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK || !statement) {
        if (statement) sqlite3_finalize(statement);
        throw ObservabilityStoreError::prepareFailed(lastErrorMessage(db_));
    }
    return statement;
}

void ObservabilityStore::bind(sqlite3_stmt* statement, const std::vector<SQLiteValue>& bindings) {
    // SQLite numbers parameters from 1, in the order the bindings are given.
    int position = 1;
    for (const auto& binding : bindings) {
        int rc = std::visit(
            [&](const auto& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>)
                    // The explicit length keeps a value with an embedded zero byte whole.
                    return sqlite3_bind_text(statement, position, value.data(), static_cast<int>(value.size()),
                                             SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(statement, position, value);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return sqlite3_bind_int64(statement, position, value);
                else
                    return sqlite3_bind_null(statement, position);
            },
            binding.value);
        if (rc != SQLITE_OK) throw ObservabilityStoreError::bindFailed(lastErrorMessage(db_));
        ++position;
    }
}

void ObservabilityStore::execute(const char* sql, const std::vector<SQLiteValue>& bindings) {
    StatementGuard guard{prepare(sql)};
    bind(guard.statement, bindings);
    // A single step: for statements that return rows, only the first row is produced and it is not
    // read.
    int rc = sqlite3_step(guard.statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw ObservabilityStoreError::stepFailed(lastErrorMessage(db_));
}

std::vector<StoredEvent> ObservabilityStore::readRows(const char* sql, const std::vector<SQLiteValue>& bindings) {
    return queue_.sync([&] {
        StatementGuard guard{prepare(sql)};
        bind(guard.statement, bindings);
        std::vector<StoredEvent> rows;
        int rc;
        while ((rc = sqlite3_step(guard.statement)) == SQLITE_ROW) {
            auto type = fromRawValue<ObservabilityEventType>(columnText(guard.statement, 2));
            // Rows whose type text is none of the raw values are skipped, so a result can hold
            // fewer rows than its limit.
            if (!type) continue;
            rows.push_back(StoredEvent{columnText(guard.statement, 0), columnText(guard.statement, 1), *type,
                                       columnText(guard.statement, 3), columnText(guard.statement, 4),
                                       sqlite3_column_double(guard.statement, 5)});
        }
        // Any end other than SQLITE_DONE, such as an error partway through, discards the rows read
        // so far.
        if (rc != SQLITE_DONE) throw ObservabilityStoreError::stepFailed(lastErrorMessage(db_));
        return rows;
    });
}

void ObservabilityStore::insert(ObservabilityEventType type, const ObservabilityEnvelope& envelope,
                                const nlohmann::json& payload) {
    std::string envelopeText, payloadText;
    try {
        // Encoding happens before the queue is entered, so only the SQL work is serialised.
        envelopeText = nlohmann::json(envelope).dump();
        payloadText = payload.dump();
    } catch (const nlohmann::json::type_error& error) {
        // Every other JSON type error propagates unchanged.
        if (error.id == 316) throw ObservabilityStoreError::encodingFailed();  // not valid UTF-8
        throw;
    }
    queue_.sync([&] {
        // id is the primary key, so inserting an event id that is already stored fails the step
        // and throws stepFailed.
        execute(kInsert, {{envelope.eventId},
                          {envelope.timestamp},
                          {std::string(rawValue(type))},
                          {envelopeText},
                          {payloadText},
                          {clock_.now()}});
    });
}

std::vector<StoredEvent> ObservabilityStore::query(std::optional<ObservabilityEventType> type, int64_t limit) {
    // SQLite reads a negative LIMIT as no limit at all, so a negative limit is clamped to 0 and
    // returns no rows.
    SQLiteValue boundLimit{std::max<int64_t>(limit, 0)};
    if (type) return readRows(kQueryType, {{std::string(rawValue(*type))}, boundLimit});
    return readRows(kQueryAny, {boundLimit});
}

std::vector<StoredEvent> ObservabilityStore::queryAfter(double createdAt, int64_t limit) {
    return readRows(kQueryAfter, {{createdAt}, {std::max<int64_t>(limit, 0)}});
}

// Reads every row in one result, newest first, with no limit.
std::vector<StoredEvent> ObservabilityStore::exportAll() { return readRows(kExportAll, {}); }

void ObservabilityStore::deleteAll() {
    queue_.sync([&] { execute(kDeleteAll, {}); });
}

void ObservabilityStore::applyRetention(int64_t maxAgeDays, int64_t maxEvents) {
    queue_.sync([&] {
        // For example, with now = 1,000,000 s and 7 days, the cutoff is 1,000,000 − 604,800 =
        // 395,200; a negative age counts as 0 days, which cuts at now.
        double cutoff = clock_.now() - static_cast<double>(std::max<int64_t>(maxAgeDays, 0)) * kSecondsPerDay;
        execute(kDeleteOlderThan, {{cutoff}});
        // Runs after the age pass, so the count limit applies only to the rows that were young
        // enough to survive it.
        execute(kDeleteBeyondCount, {{std::max<int64_t>(maxEvents, 0)}});
    });
}

std::string ObservabilityStore::journalMode() {
    return queue_.sync([&] {
        StatementGuard guard{prepare(kJournalModeQuery)};
        if (sqlite3_step(guard.statement) != SQLITE_ROW)
            throw ObservabilityStoreError::stepFailed(lastErrorMessage(db_));
        return columnText(guard.statement, 0);
    });
}

}  // namespace sorvano
