#pragma once
// Timing of operations that stay open for a while: open spans by identifier, and the handle a caller
// holds for one of them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Observability/ObservabilityRecords.hpp"
#include "Shared/Clock.hpp"

namespace sorvano {

class SpanHandle;

/// Keeps every open span under its identifier; finishing one turns it into a SpanEvent handed to the
/// completion callback (on the finishing thread, after the tracer's lock is released).
/// A tracer is shared: create it with std::make_shared, since every handle keeps its tracer alive.
class SpanTracer : public std::enable_shared_from_this<SpanTracer> {
public:
    using OnSpanCompleted = std::function<void(const SpanEvent&)>;

    struct ActiveSpan {
        std::string spanId;
        std::optional<std::string> parentSpanId;
        std::string operationName;
        double startDate = 0;  // seconds since 1970
        SpanStatus status = SpanStatus::ok;
        ObservabilityTags tags;
    };

    explicit SpanTracer(OnSpanCompleted onSpanCompleted = {}, const Clock& clock = SystemClock::shared());

    std::shared_ptr<SpanHandle> startSpan(const std::string& operationName,
                                          const std::optional<std::string>& parentSpanId = std::nullopt,
                                          const ObservabilityTags& tags = {});
    /// Both do nothing once the span is finished.
    void setTag(const std::string& spanId, const std::string& key, const std::string& value);
    void setStatus(const std::string& spanId, SpanStatus status);
    /// The finished span, or nothing when no span with that identifier is open.
    std::optional<SpanEvent> finishSpan(const std::string& spanId, double endDate);
    int activeSpanCount() const;

    const Clock& clock() const { return clock_; }

private:
    mutable std::mutex lock_;
    std::map<std::string, ActiveSpan> activeSpans_;
    OnSpanCompleted onSpanCompleted_;
    const Clock& clock_;
};

/// One open span. It finishes exactly once: through finish(), or when the last reference goes away.
class SpanHandle {
public:
    /// Made by the tracer.
    SpanHandle(std::string spanId, std::shared_ptr<SpanTracer> tracer);
    ~SpanHandle();
    SpanHandle(const SpanHandle&) = delete;
    SpanHandle& operator=(const SpanHandle&) = delete;

    const std::string& spanId() const { return spanId_; }
    void setTag(const std::string& key, const std::string& value);
    void setStatus(SpanStatus status);
    /// The finished span, or nothing when the handle was already finished or the span no longer open.
    std::optional<SpanEvent> finish();

private:
    bool isFinished() const;

    std::string spanId_;
    std::shared_ptr<SpanTracer> tracer_;
    mutable std::mutex lock_;
    bool finished_ = false;
};

}  // namespace sorvano
