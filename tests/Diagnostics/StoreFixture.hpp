#pragma once
// A real event store in a temporary folder, with a clock that moves one millisecond per insert so
// that "newest first" is exact.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "Observability/ObservabilityRecords.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "Shared/Clock.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

class StoreFixture {
    // Declared first so that the folder outlives the store's connection.
    TempDir dir_;

public:
    StoreFixture() : path_(dir_ / "Sorvano" / "observability.sqlite3") {
        store = std::make_shared<ObservabilityStore>(path_, clock);
    }

    /// Inserts a payload of the given type one millisecond after the previous one; returns its id.
    std::string insert(ObservabilityEventType type, const nlohmann::json& payload) {
        clock.advance(0.001);
        return insertNow(type, payload);
    }

    /// Inserts at the clock's current time, with the given event id when one is passed.
    std::string insertNow(ObservabilityEventType type, const nlohmann::json& payload, std::string eventId = {}) {
        ObservabilityEnvelope envelope(type, DeviceContext::current("1.0", "7"));
        if (!eventId.empty()) envelope.eventId = eventId;
        store->insert(type, envelope, payload);
        return envelope.eventId;
    }

    static Breadcrumb crumb(std::string message, std::optional<ObservabilityTags> data = std::nullopt) {
        return Breadcrumb{"2026-03-01T09:15:42Z", Breadcrumb::Category::pipeline, Breadcrumb::Level::info,
                          std::move(message), std::move(data)};
    }
    static ErrorEvent error(std::string code, std::string message, std::vector<Breadcrumb> crumbs = {},
                            ObservabilityTags context = {}) {
        return ErrorEvent{"CaptureError", std::move(code), std::move(message), std::string("frame 0\nframe 1"), false,
                          std::move(crumbs), std::move(context)};
    }
    static SpanEvent span(std::string operation, double durationMs, ObservabilityTags tags = {}) {
        return SpanEvent{"11111111-2222-4333-8444-555555555555", std::nullopt, std::move(operation),
                         "2026-03-01T09:15:42.000Z", "2026-03-01T09:15:42.100Z", durationMs, SpanStatus::ok,
                         std::move(tags)};
    }

    /// Runs raw SQL on the database file through a second connection (to damage it on purpose).
    void executeSQL(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(path_.c_str(), &db);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    const fs::path& path() const { return path_; }
    const TempDir& dir() const { return dir_; }

    ManualClock clock{1'780'000'000.0};
    std::shared_ptr<ObservabilityStore> store;

private:
    fs::path path_;
};

}  // namespace sorvano::test
