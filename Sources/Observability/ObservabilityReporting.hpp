#pragma once
// The one interface through which Sorvano reports on itself. No operation fails towards the
// reporter or waits for the database.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Observability/ObservabilityRecords.hpp"
#include "Observability/SpanTracer.hpp"

namespace sorvano {

/// Implemented by shared objects; reporters hold a std::shared_ptr<ObservabilityReporting>.
class ObservabilityReporting {
public:
    virtual ~ObservabilityReporting() = default;

    virtual void addBreadcrumb(Breadcrumb::Category category, Breadcrumb::Level level, const std::string& message,
                               const std::optional<ObservabilityTags>& data = std::nullopt) = 0;
    /// Errors that derive from ReportableError are classified by their domain and case; any other
    /// exception is recorded as "Uncaught" with its type name.
    virtual void captureError(const std::exception& error, const ObservabilityTags& context = {},
                              bool isFatal = false) = 0;
    virtual std::shared_ptr<SpanHandle> startSpan(const std::string& operationName,
                                                  const std::optional<std::string>& parentSpanId = std::nullopt,
                                                  const ObservabilityTags& tags = {}) = 0;
    /// A span whose duration is already known; it ends now.
    virtual void captureSpan(const std::string& operationName, double durationMs, const ObservabilityTags& tags = {},
                             SpanStatus status = SpanStatus::ok,
                             const std::optional<std::string>& parentSpanId = std::nullopt) = 0;
};

}  // namespace sorvano
