/*
 * Checks SpanTracer: startSpan opens a span and returns a shared SpanHandle, and each span becomes
 * one SpanEvent, whether it is ended by the handle's finish, by the tracer's finishSpan with an
 * explicit end time, or by the release of its last handle. Completed events go to the callback
 * given at construction, and Collected records them under a mutex. A ManualClock fixes the times,
 * so stamps and durations can be compared exactly. The tests also cover handles owning their
 * tracer, reentry from the callback and concurrent use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Observability/SpanTracer.hpp"
#include "Shared/Identifiers.hpp"

using namespace sorvano;

namespace {

// The callback captures this, so a Collected must outlive the tracer and every handle that can
// still complete a span; the mutex lets spans finished on several threads report at once.
struct Collected {
    std::mutex lock;
    std::vector<SpanEvent> events;
    SpanTracer::OnSpanCompleted callback() {
        return [this](const SpanEvent& event) {
            std::lock_guard guard(lock);
            events.push_back(event);
        };
    }
    size_t size() {
        std::lock_guard guard(lock);
        return events.size();
    }
};

}  // namespace

TEST(SpanTracer, FinishingTurnsTheOpenSpanIntoAnEventOnce) {
    ManualClock clock(1'772'000'000.0);
    Collected collected;
    auto tracer = std::make_shared<SpanTracer>(collected.callback(), clock);
    auto handle = tracer->startSpan("asr.batchTranscribe", "PARENT-ID", {{"audioSamples", "16000"}});
    EXPECT_TRUE(isUUID(handle->spanId()));
    EXPECT_EQ(tracer->activeSpanCount(), 1);

    handle->setTag("textLength", "3");
    handle->setTag("textLength", "12");  // a later value of the same key wins
    clock.advance(0.25);
    auto event = handle->finish();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->spanId, handle->spanId());
    EXPECT_EQ(event->parentSpanId, "PARENT-ID");
    EXPECT_EQ(event->operationName, "asr.batchTranscribe");
    // Start and end are the clock's seconds rendered as UTC text with milliseconds, so the 0.25 s
    // step shows up as .250.
    EXPECT_EQ(event->startTime, "2026-02-25T06:13:20.000Z");
    EXPECT_EQ(event->endTime, "2026-02-25T06:13:20.250Z");
    EXPECT_NEAR(event->durationMs, 250.0, 1e-6);
    EXPECT_EQ(event->status, SpanStatus::ok) << "ok unless set";
    EXPECT_EQ(event->tags, (ObservabilityTags{{"audioSamples", "16000"}, {"textLength", "12"}}));
    EXPECT_EQ(tracer->activeSpanCount(), 0);

    // After finish, changes made through the handle reach no event, and finishSpan returns nothing
    // for a finished or unknown id.
    handle->setTag("late", "ignored");
    handle->setStatus(SpanStatus::error);
    EXPECT_FALSE(handle->finish()) << "a second finish gives nothing";
    EXPECT_FALSE(tracer->finishSpan(handle->spanId(), clock.now()));
    EXPECT_FALSE(tracer->finishSpan("NEVER-OPENED", clock.now()));
    ASSERT_EQ(collected.size(), 1u) << "the callback runs once";
    EXPECT_EQ(collected.events[0], *event);
}

TEST(SpanTracer, StatusEndBeforeStartAndNoCallback) {
    ManualClock clock;
    auto tracer = std::make_shared<SpanTracer>(SpanTracer::OnSpanCompleted{}, clock);
    auto handle = tracer->startSpan("postProcessing");
    handle->setStatus(SpanStatus::cancelled);
    // Ending 5 s before the start clamps the duration to zero, and the NaN end below is clamped
    // the same way.
    auto event = tracer->finishSpan(handle->spanId(), clock.now() - 5);
    ASSERT_TRUE(event) << "a tracer without a callback still returns the event";
    EXPECT_EQ(event->status, SpanStatus::cancelled);
    EXPECT_EQ(event->durationMs, 0.0) << "an end before the start is no negative duration";
    EXPECT_FALSE(event->parentSpanId);
    EXPECT_FALSE(handle->finish()) << "the span was finished directly";

    auto other = tracer->startSpan("x");
    auto nan = tracer->finishSpan(other->spanId(), std::nan(""));
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->durationMs, 0.0);
}

TEST(SpanTracer, ReleasingAnUnfinishedHandleCompletesItsSpan) {
    Collected collected;
    auto tracer = std::make_shared<SpanTracer>(collected.callback());
    std::string id;
    {
        auto handle = tracer->startSpan("asr.streamingChunk", std::nullopt, {{"isFinalChunk", "false"}});
        id = handle->spanId();
        auto copy = handle;  // one more reference: the span ends with the last one
        handle.reset();
        EXPECT_EQ(tracer->activeSpanCount(), 1);
    }
    // Leaving the block drops the copy, which is the last reference; that completes the span and
    // reports it.
    EXPECT_EQ(tracer->activeSpanCount(), 0);
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(collected.events[0].spanId, id);

    // A finished handle released later reports nothing more.
    tracer->startSpan("done")->finish();
    // The explicit finish reported once; releasing the temporary handle afterwards adds nothing.
    EXPECT_EQ(collected.size(), 2u);
}

TEST(SpanTracer, HandlesKeepTheTracerAliveAndTheCallbackMayOpenSpans) {
    std::weak_ptr<SpanTracer> weak;
    std::shared_ptr<SpanHandle> nested;
    int completed = 0;
    std::shared_ptr<SpanHandle> handle;
    {
        auto tracer = std::make_shared<SpanTracer>([&](const SpanEvent& event) {
            ++completed;
            // Runs outside the tracer's lock: opening another span here must not deadlock.
            if (event.operationName == "outer")
                if (auto live = weak.lock()) nested = live->startSpan("inner");
        });
        weak = tracer;
        handle = tracer->startSpan("outer");
    }
    EXPECT_FALSE(weak.expired()) << "the handle keeps its tracer";
    // Releasing the last handle completes outer, and its callback opens inner; that new handle
    // then keeps the tracer alive until it is reset too.
    handle.reset();
    EXPECT_EQ(completed, 1);
    ASSERT_NE(nested, nullptr);
    nested.reset();
    EXPECT_EQ(completed, 2);
    EXPECT_TRUE(weak.expired());
}

TEST(SpanTracer, ManyThreadsOpenTagAndFinishAtOnce) {
    Collected collected;
    auto tracer = std::make_shared<SpanTracer>(collected.callback());
    std::vector<std::thread> threads;
    // 8 threads times 200 spans gives 1600 events: odd iterations finish explicitly, and even ones
    // end when handle leaves scope.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto handle = tracer->startSpan("op" + std::to_string(t));
                // tagger captures handle by reference, so it must be joined before the iteration
                // ends and handle is destroyed.
                std::thread tagger([&] { handle->setTag("k", "v"); });
                if (i % 2) handle->finish();
                tagger.join();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(collected.size(), 1600u);
    EXPECT_EQ(tracer->activeSpanCount(), 0);
}
