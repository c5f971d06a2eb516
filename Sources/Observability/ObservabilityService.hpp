#pragma once
// Breadcrumbs, errors and spans of the whole application: kept in a trail in memory and written to
// the event store in the background. Without a store, or when a write fails, errors and spans are kept
// in memory instead (the newest 200 of each); breadcrumbs then live only in the trail.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Observability/ObservabilityReporting.hpp"
#include "Observability/ObservabilityStore.hpp"

namespace sorvano {

class ObservabilityService final : public ObservabilityReporting {
public:
    /// Called on the reporting thread for every stored event; must be callable from any thread.
    using ContextProvider = std::function<DeviceContext()>;

    struct ErrorRecord {
        ObservabilityEnvelope envelope;
        ErrorEvent payload;
        bool operator==(const ErrorRecord&) const = default;
    };
    struct SpanRecord {
        ObservabilityEnvelope envelope;
        SpanEvent payload;
        bool operator==(const SpanRecord&) const = default;
    };

    struct ErrorClassification {
        std::string domain;
        std::string code;
        std::string message;
    };

    static constexpr int maxFallbackRecords = 200;

    /// `breadcrumbCapacity` must be at least 1 (std::invalid_argument otherwise); `store` may be null.
    ObservabilityService(int breadcrumbCapacity, std::shared_ptr<ObservabilityStoring> store,
                         ContextProvider contextProvider);
    ~ObservabilityService() override;
    ObservabilityService(const ObservabilityService&) = delete;
    ObservabilityService& operator=(const ObservabilityService&) = delete;

    void addBreadcrumb(Breadcrumb::Category category, Breadcrumb::Level level, const std::string& message,
                       const std::optional<ObservabilityTags>& data = std::nullopt) override;
    void captureError(const std::exception& error, const ObservabilityTags& context = {},
                      bool isFatal = false) override;
    std::shared_ptr<SpanHandle> startSpan(const std::string& operationName,
                                          const std::optional<std::string>& parentSpanId = std::nullopt,
                                          const ObservabilityTags& tags = {}) override;
    void captureSpan(const std::string& operationName, double durationMs, const ObservabilityTags& tags = {},
                     SpanStatus status = SpanStatus::ok,
                     const std::optional<std::string>& parentSpanId = std::nullopt) override;

    /// Newest first from the store (after every queued write has landed); from memory, oldest first,
    /// when there is no store or it cannot be read. Rows that no longer decode are left out.
    std::vector<ErrorRecord> recentErrorRecords(int64_t limit);
    std::vector<SpanRecord> recentSpanRecords(int64_t limit);
    /// The last `limit` breadcrumbs of the trail, oldest first.
    std::vector<Breadcrumb> recentBreadcrumbs(int64_t limit) const;
    /// Events whose write to the store failed since the service was made (they were kept in memory, or
    /// for breadcrumbs only in the trail). The first failure is also logged.
    int64_t failedStoreWrites() const;
    /// Deletes every stored event (after the queued writes) and everything kept in memory. Open spans stay.
    void clear();

    /// Domain, code and message of an error: "CaptureError", "OnnxRuntimeError" and "AIFormatterError"
    /// with the error's case name; anything else "Uncaught" with its type name.
    static ErrorClassification classify(const std::exception& error);
    /// "Kind.caseName(value)" -> "caseName"; "unknown" when nothing is left.
    static std::string enumCaseName(std::string_view description);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace sorvano
