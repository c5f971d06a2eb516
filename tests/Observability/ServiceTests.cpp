#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "Observability/BreadcrumbTrail.hpp"
#include "Observability/ObservabilityService.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
using Category = Breadcrumb::Category;
using Level = Breadcrumb::Level;

namespace {

DeviceContext testContext() { return DeviceContext{"4.2", "77", "Linux", "Test OS", "Test Box", "en_GB"}; }

Breadcrumb crumb(const std::string& message) {
    return Breadcrumb{"2026-03-01T10:00:00Z", Category::ui, Level::info, message, std::nullopt};
}

std::vector<std::string> messagesOf(const std::vector<Breadcrumb>& breadcrumbs) {
    std::vector<std::string> out;
    for (const auto& b : breadcrumbs) out.push_back(b.message);
    return out;
}

template <typename Records>
std::vector<std::string> contextValues(const Records& records, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        if constexpr (requires { r.payload.context; })
            out.push_back(r.payload.context.at(key));
        else
            out.push_back(r.payload.tags.at(key));
    }
    return out;
}

// A store that can be told to fail or to hold its writers at a gate; it keeps what it was given.
class ScriptedStore : public ObservabilityStoring {
public:
    std::atomic<bool> failInserts{false};
    std::atomic<bool> failQueries{false};

    void close() {
        std::lock_guard guard(lock_);
        gateOpen_ = false;
    }
    void open() {
        {
            std::lock_guard guard(lock_);
            gateOpen_ = true;
        }
        cv_.notify_all();
    }
    size_t insertCount() {
        std::lock_guard guard(lock_);
        return inserted_.size();
    }
    std::vector<ObservabilityEventType> insertedTypes() {
        std::lock_guard guard(lock_);
        std::vector<ObservabilityEventType> types;
        for (const auto& row : inserted_) types.push_back(row.type);
        return types;
    }

    void insert(ObservabilityEventType type, const ObservabilityEnvelope& envelope,
                const nlohmann::json& payload) override {
        std::unique_lock guard(lock_);
        cv_.wait(guard, [this] { return gateOpen_; });
        if (failInserts) throw ObservabilityStoreError::stepFailed("disk I/O error");
        inserted_.push_back({envelope.eventId, envelope.timestamp, type, nlohmann::json(envelope).dump(),
                             payload.dump(), static_cast<double>(inserted_.size())});
    }
    std::vector<StoredEvent> query(std::optional<ObservabilityEventType> type, int64_t limit) override {
        if (failQueries) throw ObservabilityStoreError::prepareFailed("database is locked");
        std::lock_guard guard(lock_);
        std::vector<StoredEvent> rows;
        for (auto it = inserted_.rbegin(); it != inserted_.rend() && static_cast<int64_t>(rows.size()) < limit; ++it)
            if (!type || it->type == *type) rows.push_back(*it);
        return rows;
    }
    std::vector<StoredEvent> queryAfter(double, int64_t) override { return {}; }
    void deleteAll() override {
        std::lock_guard guard(lock_);
        inserted_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool gateOpen_ = true;
    std::vector<StoredEvent> inserted_;
};

class FakeCaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace audio {
struct DeviceLost : std::exception {
    const char* what() const noexcept override { return "the input device went away"; }
};
}  // namespace audio

}  // namespace

TEST(BreadcrumbTrail, KeepsTheNewestInOrder) {
    BreadcrumbTrail trail(3);
    for (const char* m : {"1", "2", "3", "4", "5"}) trail.add(crumb(m));
    EXPECT_EQ(messagesOf(trail.snapshot()), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_EQ(trail.count(), 3);
    trail.clear();
    EXPECT_TRUE(trail.snapshot().empty());
    EXPECT_EQ(trail.count(), 0);
    trail.add(crumb("6"));
    trail.add(crumb("7"));
    EXPECT_EQ(messagesOf(trail.snapshot()), (std::vector<std::string>{"6", "7"}));

    BreadcrumbTrail single(1);
    single.add(crumb("a"));
    single.add(crumb("b"));
    EXPECT_EQ(messagesOf(single.snapshot()), (std::vector<std::string>{"b"}));
    EXPECT_THROW(BreadcrumbTrail(0), std::invalid_argument);
    EXPECT_THROW(ObservabilityService(-1, nullptr, testContext), std::invalid_argument);
}

TEST(ObservabilityService, BreadcrumbsWithoutAStoreLiveInTheTrailOnly) {
    std::atomic<int> providerCalls{0};
    ObservabilityService service(100, nullptr, [&] {
        ++providerCalls;
        return testContext();
    });
    for (int i = 1; i <= 105; ++i)
        service.addBreadcrumb(Category::pipeline, Level::debug, "step " + std::to_string(i),
                              i == 105 ? std::optional<ObservabilityTags>(ObservabilityTags{{"k", "v"}}) : std::nullopt);
    EXPECT_EQ(providerCalls, 0) << "no store, no envelope";
    auto all = service.recentBreadcrumbs(1000);
    ASSERT_EQ(all.size(), 100u) << "the application's trail keeps the last 100";
    EXPECT_EQ(all.front().message, "step 6");
    EXPECT_EQ(all.back().message, "step 105");
    EXPECT_EQ(all.back().data, (ObservabilityTags{{"k", "v"}}));
    EXPECT_EQ(all.back().category, Category::pipeline);
    EXPECT_EQ(all.back().level, Level::debug);
    EXPECT_EQ(messagesOf(service.recentBreadcrumbs(2)), (std::vector<std::string>{"step 104", "step 105"}));
    EXPECT_TRUE(service.recentBreadcrumbs(0).empty());
    EXPECT_TRUE(service.recentBreadcrumbs(-4).empty());
    EXPECT_TRUE(service.recentErrorRecords(10).empty());
}

TEST(ObservabilityService, WithoutAStoreErrorsAndSpansAreCappedInMemory) {
    ObservabilityService service(100, nullptr, testContext);
    for (int i = 0; i < 201; ++i) {
        service.captureError(std::runtime_error("failure"), {{"n", std::to_string(i)}}, false);
        service.captureSpan("postProcessing", i, {{"n", std::to_string(i)}}, SpanStatus::ok, std::nullopt);
    }
    auto errors = service.recentErrorRecords(1000);
    ASSERT_EQ(errors.size(), 200u);
    EXPECT_EQ(errors.front().payload.context.at("n"), "1") << "the first one captured is gone; oldest first";
    EXPECT_EQ(errors.back().payload.context.at("n"), "200");
    auto spans = service.recentSpanRecords(1000);
    ASSERT_EQ(spans.size(), 200u);
    EXPECT_EQ(spans.front().payload.tags.at("n"), "1");
    EXPECT_EQ(contextValues(service.recentErrorRecords(2), "n"), (std::vector<std::string>{"199", "200"}));
    EXPECT_TRUE(service.recentSpanRecords(-1).empty());
    EXPECT_EQ(errors.back().envelope.type, ObservabilityEventType::error);
    EXPECT_EQ(errors.back().envelope.appVersion, "4.2");
    EXPECT_EQ(spans.back().envelope.type, ObservabilityEventType::span);
}

TEST(ObservabilityService, ErrorsCarryTheTrailTheContextAndAStack) {
    test::TempDir dir;
    auto store = std::make_shared<ObservabilityStore>(dir / "events.sqlite3");
    ObservabilityService service(3, store, testContext);
    for (const char* m : {"a", "b", "c", "d"}) service.addBreadcrumb(Category::audio, Level::warning, m);
    auto trail = service.recentBreadcrumbs(100);

    ObservabilityTags context{{"phase", "startRecording"}, {"device", "USB Mic"}};
    service.captureError(ReportableError("CaptureError", "engineNotRunning", "The audio engine is not running"),
                         context, true);
    service.captureError(std::runtime_error("second"), {}, false);

    auto errors = service.recentErrorRecords(10);
    ASSERT_EQ(errors.size(), 2u) << "the read waits for the queued writes";
    EXPECT_EQ(errors[0].payload.message, "second") << "newest first from the store";
    const auto& first = errors[1].payload;
    EXPECT_EQ(first.errorDomain, "CaptureError");
    EXPECT_EQ(first.errorCode, "engineNotRunning");
    EXPECT_EQ(first.message, "The audio engine is not running");
    EXPECT_TRUE(first.isFatal);
    EXPECT_EQ(first.context, context) << "stored unchanged, nothing added";
    EXPECT_EQ(first.breadcrumbs, trail);
    EXPECT_EQ(messagesOf(first.breadcrumbs), (std::vector<std::string>{"b", "c", "d"}));
    ASSERT_TRUE(first.stackTrace);
    EXPECT_NE(first.stackTrace->find('\n'), std::string::npos) << *first.stackTrace;
    EXPECT_EQ(errors[1].envelope.deviceModel, "Test Box");

    // Every report reached the database, breadcrumbs included.
    EXPECT_EQ(store->query(ObservabilityEventType::breadcrumb, 100).size(), 4u);
    EXPECT_TRUE(service.recentSpanRecords(10).empty());
}

TEST(ObservabilityService, CapturedSpanDurationsThatAreNoTimeSpan) {
    struct Case {
        double durationMs;
        double recordedMs;
        bool startsAtEpoch;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{infinity, 0, false}, Case{-infinity, 0, false}, Case{1e300, 1e300, true}}) {
        SCOPED_TRACE(c.durationMs);
        test::TempDir dir;
        auto store = std::make_shared<ObservabilityStore>(dir / "events.sqlite3");
        ObservabilityService service(100, store, testContext);
        service.captureSpan("asr.batchTranscribe", c.durationMs);

        auto spans = service.recentSpanRecords(10);
        ASSERT_EQ(spans.size(), 1u) << "the stored span reads back";
        EXPECT_EQ(spans[0].payload.durationMs, c.recordedMs);
        if (c.startsAtEpoch) {
            EXPECT_EQ(spans[0].payload.startTime, "1970-01-01T00:00:00.000Z");
        } else {
            EXPECT_EQ(spans[0].payload.startTime, spans[0].payload.endTime);
        }
    }
}

TEST(ObservabilityService, SpansCapturedOrTimedEndUpInTheSamePlace) {
    test::TempDir dir;
    auto store = std::make_shared<ObservabilityStore>(dir / "events.sqlite3");
    ObservabilityService service(100, store, testContext);

    service.captureSpan("asr.batchTranscribe", -12, {{"audioSamples", "16000"}}, SpanStatus::error, "PARENT");
    service.captureSpan("asr.batchTranscribe", std::nan(""));
    {
        auto handle = service.startSpan("postProcessing", std::nullopt, {{"mode", "casual"}});
        handle->setTag("textLength", "42");
    }  // released unfinished: still recorded
    auto timed = service.startSpan("asr.streamingChunk");
    timed->setStatus(SpanStatus::cancelled);
    timed->finish();

    auto spans = service.recentSpanRecords(10);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].payload.operationName, "asr.streamingChunk");
    EXPECT_EQ(spans[0].payload.status, SpanStatus::cancelled);
    EXPECT_EQ(spans[1].payload.tags, (ObservabilityTags{{"mode", "casual"}, {"textLength", "42"}}));
    for (int i : {2, 3}) {
        EXPECT_EQ(spans[i].payload.durationMs, 0.0);
        EXPECT_EQ(spans[i].payload.startTime, spans[i].payload.endTime);
    }
    EXPECT_EQ(spans[3].payload.parentSpanId, "PARENT");
    EXPECT_EQ(spans[3].payload.status, SpanStatus::error);
    EXPECT_EQ(spans[3].payload.spanId.size(), 36u);

    service.captureSpan("known", 1500);
    auto known = service.recentSpanRecords(1).at(0).payload;
    EXPECT_EQ(known.durationMs, 1500.0);
    EXPECT_LT(known.startTime, known.endTime);
}

TEST(ObservabilityService, FailingStoreFallsBackToMemoryAndNeverReachesTheReporter) {
    auto store = std::make_shared<ScriptedStore>();
    store->failInserts = true;
    ObservabilityService service(100, store, testContext);
    service.addBreadcrumb(Category::system, Level::error, "lost from the store");
    service.captureError(std::runtime_error("kept"), {}, false);
    service.captureSpan("kept", 5);
    store->failQueries = true;  // reads answer from memory too
    ASSERT_EQ(service.recentErrorRecords(10).size(), 1u);
    EXPECT_EQ(service.recentErrorRecords(10)[0].payload.message, "kept");
    EXPECT_EQ(service.recentSpanRecords(10).size(), 1u);
    EXPECT_EQ(service.recentBreadcrumbs(10).size(), 1u) << "the trail still has it";

    // While the store answers, what is in memory is not shown.
    store->failQueries = false;
    EXPECT_TRUE(service.recentErrorRecords(10).empty());

    // A context provider that throws loses the event, not the reporter.
    ObservabilityService broken(10, store, []() -> DeviceContext { throw std::runtime_error("no context"); });
    EXPECT_NO_THROW(broken.addBreadcrumb(Category::ui, Level::info, "x"));
    EXPECT_NO_THROW(broken.captureError(std::runtime_error("y"), {}, false));
    EXPECT_NO_THROW(broken.captureSpan("z", 1));
    EXPECT_EQ(broken.recentBreadcrumbs(10).size(), 1u);
}

TEST(ObservabilityService, ReportingDoesNotWaitForTheDatabase) {
    auto store = std::make_shared<ScriptedStore>();
    store->close();  // every write now hangs in the store until the gate opens
    {
        ObservabilityService service(100, store, testContext);
        for (int i = 0; i < 500; ++i) {
            service.addBreadcrumb(Category::pipeline, Level::info, "burst");
            service.captureSpan("op", 1);
            service.captureError(std::runtime_error("e"), {}, false);
        }
        EXPECT_EQ(store->insertCount(), 0u) << "all 1500 reports returned while the database was stuck";
        store->open();
        EXPECT_EQ(service.recentErrorRecords(1000).size(), 500u);
    }
    EXPECT_EQ(store->insertCount(), 1500u);
}

TEST(ObservabilityService, QueuedBreadcrumbWritesOutliveTheService) {
    auto store = std::make_shared<ScriptedStore>();
    {
        ObservabilityService service(10, store, testContext);
        for (int i = 0; i < 50; ++i) service.addBreadcrumb(Category::ui, Level::info, "tap");
    }
    EXPECT_EQ(store->insertCount(), 50u);
    EXPECT_EQ(store.use_count(), 1) << "no queued work keeps the store afterwards";
}

TEST(ObservabilityService, ManyThreadsReportAtOnce) {
    test::TempDir dir;
    auto store = std::make_shared<ObservabilityStore>(dir / "events.sqlite3");
    ObservabilityService service(100, store, testContext);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                service.addBreadcrumb(Category::pipeline, Level::info, "b");
                service.captureError(std::runtime_error("e"), {}, false);
                service.startSpan("s")->finish();
                if (i % 25 == 0) service.recentSpanRecords(5);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(service.recentErrorRecords(10000).size(), 600u);
    EXPECT_EQ(service.recentSpanRecords(10000).size(), 600u);
    EXPECT_EQ(store->query(ObservabilityEventType::breadcrumb, 10000).size(), 600u);
}

TEST(ObservabilityService, ClearEmptiesStoreMemoryAndTrailButNotOpenSpans) {
    test::TempDir dir;
    auto store = std::make_shared<ObservabilityStore>(dir / "events.sqlite3");
    ObservabilityService service(100, store, testContext);
    auto open = service.startSpan("still.open");
    service.addBreadcrumb(Category::settings, Level::info, "changed");
    service.captureError(std::runtime_error("e"), {}, false);
    service.clear();
    EXPECT_TRUE(store->exportAll().empty());
    EXPECT_TRUE(service.recentBreadcrumbs(10).empty());
    EXPECT_TRUE(service.recentErrorRecords(10).empty());
    open->finish();
    EXPECT_EQ(service.recentSpanRecords(10).size(), 1u);

    ObservabilityService memoryOnly(100, nullptr, testContext);
    memoryOnly.captureError(std::runtime_error("e"), {}, false);
    memoryOnly.captureSpan("s", 1);
    memoryOnly.clear();
    EXPECT_TRUE(memoryOnly.recentErrorRecords(10).empty());
    EXPECT_TRUE(memoryOnly.recentSpanRecords(10).empty());
}

TEST(ObservabilityService, RowsThatNoLongerDecodeAreLeftOut) {
    test::TempDir dir;
    auto store = std::make_shared<ObservabilityStore>(dir / "events.sqlite3");
    ObservabilityService service(100, store, testContext);
    service.captureError(std::runtime_error("good"), {}, false);
    store->insert(ObservabilityEventType::error, ObservabilityEnvelope(ObservabilityEventType::error, testContext()),
                  crumb("a breadcrumb where an error should be"));
    auto errors = service.recentErrorRecords(10);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload.message, "good");
}

TEST(ObservabilityService, ClassificationTable) {
    struct Case {
        std::function<void()> raise;
        std::string domain, code, message;
    };
    std::vector<Case> cases = {
        {[] { throw ReportableError("CaptureError", "engineNotRunning", "Audio engine is not running"); },
         "CaptureError", "engineNotRunning", "Audio engine is not running"},
        {[] { throw ReportableError("AIFormatterError", "AIFormatterError.invalidResponse(\"empty\")", "Bad reply"); },
         "AIFormatterError", "invalidResponse", "Bad reply"},
        {[] { throw ReportableError("OnnxRuntimeError", "sessionCreationFailed", "Session creation failed: no file"); },
         "OnnxRuntimeError", "sessionCreationFailed", "Session creation failed: no file"},
        {[] { throw ReportableError("OnnxRuntimeError", "", "x"); }, "OnnxRuntimeError", "unknown", "x"},
        {[] { throw ReportableError("ObservabilityStoreError", "stepFailed", "SQLite execution failed: busy"); },
         "Uncaught", "ObservabilityStoreError", "SQLite execution failed: busy"},
        {[] { throw std::runtime_error("plain"); }, "Uncaught", "runtime_error", "plain"},
        {[] { throw audio::DeviceLost(); }, "Uncaught", "DeviceLost", "the input device went away"},
        {[] { throw FakeCaptureError("CaptureError.permissionDenied"); }, "CaptureError", "permissionDenied",
         "CaptureError.permissionDenied"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& error) {
            auto result = ObservabilityService::classify(error);
            EXPECT_EQ(result.domain, c.domain) << c.message;
            EXPECT_EQ(result.code, c.code) << c.message;
            EXPECT_EQ(result.message, c.message);
        }
    }

    struct Name {
        const char* description;
        const char* expected;
    };
    for (const auto& n : std::vector<Name>{
             {"engineNotRunning", "engineNotRunning"},
             {"AIFormatterError.timeout(2000)", "timeout"},
             {"Kind.\"quoted\"", "quoted"},
             {"  The model failed to load  \n", "The model failed to load"},
             {"The model failed to load.", "unknown"},
             {"(only)", "unknown"},
             {"", "unknown"},
             {"a.b.c(d.e)", "c"},
         })
        EXPECT_EQ(ObservabilityService::enumCaseName(n.description), n.expected) << n.description;
}
