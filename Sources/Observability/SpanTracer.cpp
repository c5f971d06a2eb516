/*
 * Tracks open spans in a mutex-guarded map keyed by a generated identifier, and turns each span,
 * when it finishes, into a SpanEvent for a completion callback. SpanHandle objects hold a shared
 * reference to their tracer and a once-only finished flag. As a result, tags and status are
 * applied only while the span is open, and finishing happens at most once, either explicitly or
 * from the handle's destructor.
 */
#include "Observability/SpanTracer.hpp"

#include <cmath>

#include "Shared/Identifiers.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {

SpanTracer::SpanTracer(OnSpanCompleted onSpanCompleted, const Clock& clock)
    : onSpanCompleted_(std::move(onSpanCompleted)), clock_(clock) {}

std::shared_ptr<SpanHandle> SpanTracer::startSpan(const std::string& operationName,
                                                  const std::optional<std::string>& parentSpanId,
                                                  const ObservabilityTags& tags) {
    // The start time is read from the injected clock, so tests can drive durations.
    ActiveSpan span{makeUUID(), parentSpanId, operationName, clock_.now(), SpanStatus::ok, tags};
    // The identifier is copied before span is moved into the map.
    std::string spanId = span.spanId;
    {
        std::lock_guard guard(lock_);
        activeSpans_.emplace(spanId, std::move(span));
    }
    // shared_from_this requires the tracer to already be owned by a std::shared_ptr; otherwise it
    // throws std::bad_weak_ptr.
    return std::make_shared<SpanHandle>(std::move(spanId), shared_from_this());
}

void SpanTracer::setTag(const std::string& spanId, const std::string& key, const std::string& value) {
    std::lock_guard guard(lock_);
    if (auto it = activeSpans_.find(spanId); it != activeSpans_.end()) it->second.tags[key] = value;
}

void SpanTracer::setStatus(const std::string& spanId, SpanStatus status) {
    std::lock_guard guard(lock_);
    if (auto it = activeSpans_.find(spanId); it != activeSpans_.end()) it->second.status = status;
}

std::optional<SpanEvent> SpanTracer::finishSpan(const std::string& spanId, double endDate) {
    SpanEvent event;
    {
        std::lock_guard guard(lock_);
        // Extracting under the lock removes the span atomically, so a second finish of the same
        // identifier gets nullopt.
        auto node = activeSpans_.extract(spanId);
        if (node.empty()) return std::nullopt;
        ActiveSpan& span = node.mapped();
        // Seconds to milliseconds, e.g. start 10.0 and end 10.25 gives 250; an end before the
        // start clamps to 0.
        double durationMs = (endDate - span.startDate) * 1000.0;
        if (!(durationMs >= 0)) durationMs = 0;  // also catches NaN
        event = SpanEvent{std::move(span.spanId), std::move(span.parentSpanId), std::move(span.operationName),
                          iso8601WithMilliseconds(span.startDate), iso8601WithMilliseconds(endDate), durationMs,
                          span.status, std::move(span.tags)};
    }
    // Outside the lock, so the callback may take its own locks or open new spans.
    if (onSpanCompleted_) onSpanCompleted_(event);
    return event;
}

int SpanTracer::activeSpanCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(activeSpans_.size());
}

SpanHandle::SpanHandle(std::string spanId, std::shared_ptr<SpanTracer> tracer)
    : spanId_(std::move(spanId)), tracer_(std::move(tracer)) {}

SpanHandle::~SpanHandle() {
    try {
        // Finishes spans that were never finished explicitly; after finish() this returns nullopt
        // without side effects.
        finish();
    } catch (...) {
        // A completion callback that throws must not escape a destructor.
    }
}

bool SpanHandle::isFinished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

void SpanHandle::setTag(const std::string& key, const std::string& value) {
    // If the span finishes between this check and the call, the tracer also ignores an identifier
    // no longer open.
    if (!isFinished()) tracer_->setTag(spanId_, key, value);
}

void SpanHandle::setStatus(SpanStatus status) {
    if (!isFinished()) tracer_->setStatus(spanId_, status);
}

std::optional<SpanEvent> SpanHandle::finish() {
    {
        std::lock_guard guard(lock_);
        if (finished_) return std::nullopt;
        // The flag is set before calling the tracer, so concurrent finish calls trigger finishSpan
        // only once.
        finished_ = true;
    }
    // The end time comes from the tracer's clock, matching the clock used for the start.
    return tracer_->finishSpan(spanId_, tracer_->clock().now());
}

}  // namespace sorvano
