#pragma once
// The local event store: one SQLite database, one row per observability event, newest first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Observability/ObservabilityRecords.hpp"
#include "Shared/Clock.hpp"
#include "Shared/ReportableError.hpp"
#include "Shared/SerialQueue.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvano {

/// One row of the event store as read back. Ordering and cursors use `createdAt`, never `timestamp`.
struct StoredEvent {
    std::string id;
    std::string timestamp;
    ObservabilityEventType type = ObservabilityEventType::breadcrumb;
    std::string envelopeJSON;
    std::string payloadJSON;
    double createdAt = 0;  // seconds since 1970

    bool operator==(const StoredEvent&) const = default;
};

class ObservabilityStoreError : public ReportableError {
public:
    enum class Kind { openFailed, prepareFailed, stepFailed, bindFailed, encodingFailed };

    ObservabilityStoreError(Kind kind, std::string sqliteMessage);

    static ObservabilityStoreError openFailed(std::string message) { return {Kind::openFailed, std::move(message)}; }
    static ObservabilityStoreError prepareFailed(std::string message) { return {Kind::prepareFailed, std::move(message)}; }
    static ObservabilityStoreError stepFailed(std::string message) { return {Kind::stepFailed, std::move(message)}; }
    static ObservabilityStoreError bindFailed(std::string message) { return {Kind::bindFailed, std::move(message)}; }
    static ObservabilityStoreError encodingFailed() { return {Kind::encodingFailed, {}}; }

    Kind kind() const { return kind_; }
    /// SQLite's text for the failure (empty for encodingFailed).
    const std::string& sqliteMessage() const { return sqliteMessage_; }
    /// The user-facing description, e.g. "SQLite bind failed: datatype mismatch"; same as what().
    std::string description() const { return what(); }

private:
    Kind kind_;
    std::string sqliteMessage_;
};

/// What the observability service and the telemetry uploader see of the store.
class ObservabilityStoring {
public:
    virtual ~ObservabilityStoring() = default;
    /// The payload is any record that converts to JSON (Breadcrumb, ErrorEvent, SpanEvent, a crash payload).
    virtual void insert(ObservabilityEventType type, const ObservabilityEnvelope& envelope,
                        const nlohmann::json& payload) = 0;
    /// Newest first; no type means every type. A negative limit reads nothing.
    virtual std::vector<StoredEvent> query(std::optional<ObservabilityEventType> type, int64_t limit) = 0;
    /// Rows created strictly after the cursor, oldest first.
    virtual std::vector<StoredEvent> queryAfter(double createdAt, int64_t limit) = 0;
    virtual void deleteAll() = 0;
};

/// Every use of the connection runs on the store's own serial queue; each call blocks until its
/// statement is done. Calls fail with ObservabilityStoreError, except that opening passes on the file
/// system's error when the folder cannot be created (std::filesystem::filesystem_error).
/// None of the operations may be called from inside the store's queue.
class ObservabilityStore : public ObservabilityStoring {
public:
    enum class Access {
        /// Opens or creates the database (missing folders are created 0700, the database file 0600).
        readWrite,
        /// Opens an existing event store for reading and changes nothing, its mode and journal included.
        readOnly,
    };

    /// Opens or creates the database for writing. `clock` gives each row's creation time and the
    /// retention cutoff. Refused (openFailed): a name SQLite keeps in memory ("", ":memory:",
    /// "file:..."), anything but a regular file, a file that cannot be written, and an SQLite file that
    /// holds tables of another program, which is left exactly as it was.
    explicit ObservabilityStore(const std::filesystem::path& databasePath,
                                const Clock& clock = SystemClock::shared());
    /// With readOnly, the database must exist and hold the events table.
    ObservabilityStore(const std::filesystem::path& databasePath, Access access,
                       const Clock& clock = SystemClock::shared());
    ~ObservabilityStore() override;
    ObservabilityStore(const ObservabilityStore&) = delete;
    ObservabilityStore& operator=(const ObservabilityStore&) = delete;

    void insert(ObservabilityEventType type, const ObservabilityEnvelope& envelope,
                const nlohmann::json& payload) override;
    std::vector<StoredEvent> query(std::optional<ObservabilityEventType> type, int64_t limit) override;
    std::vector<StoredEvent> queryAfter(double createdAt, int64_t limit) override;
    void deleteAll() override;

    /// Every row, newest first.
    std::vector<StoredEvent> exportAll();
    /// Deletes rows created more than `maxAgeDays` ago, then all but the newest `maxEvents`.
    /// Negative values act as 0. Not one transaction: rows deleted before a failure stay deleted.
    void applyRetention(int64_t maxAgeDays, int64_t maxEvents);
    /// The journal mode as SQLite reports it ("wal" once opened).
    std::string journalMode();

    const std::filesystem::path& databasePath() const { return databasePath_; }

private:
    struct SQLiteValue;

    void open(int flags, const std::string& name);
    void close();
    /// Throws openFailed when the database holds a table besides ours (or, when asked, lacks ours).
    void checkHoldsOnlyEvents(bool eventsRequired);
    /// Repeats `step` (an sqlite3_step result) while the database is busy, for up to the busy timeout.
    void withBusyRetry(const std::function<int()>& step);
    void executeWhileBusy(const char* sql);
    void switchToWriteAheadLog();
    void execute(const char* sql, const std::vector<SQLiteValue>& bindings);
    sqlite3_stmt* prepare(const char* sql);
    void bind(sqlite3_stmt* statement, const std::vector<SQLiteValue>& bindings);
    std::vector<StoredEvent> readRows(const char* sql, const std::vector<SQLiteValue>& bindings);
    static std::string columnText(sqlite3_stmt* statement, int index);
    static std::string lastErrorMessage(sqlite3* db);

    std::filesystem::path databasePath_;
    const Clock& clock_;
    SerialQueue queue_{"com.sorvano.observability.store"};
    sqlite3* db_ = nullptr;
};

}  // namespace sorvano
