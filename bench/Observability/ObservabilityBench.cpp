// What reporting costs the reporting thread, and how fast the event store takes events.
//
//   sorvano-bench-observability [--benchmark_filter=...]
//
// Reporting targets: addBreadcrumb and captureSpan under 5 us each on the caller (the write happens on
// the store queue). Store target: at least 20,000 inserts per second with write-ahead logging. Each
// insert commits on its own, so the store's rate follows the disk: TMPDIR=/dev/shm shows the code's
// own share.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "Observability/ObservabilityService.hpp"
#include "Observability/ObservabilityStore.hpp"

using namespace sorvano;
namespace fs = std::filesystem;

namespace {

DeviceContext fixedContext() { return DeviceContext("1.0", "1", "Linux", "Debian GNU/Linux 12", "Bench Box", "en_US"); }

// Encodes like the real store but writes nothing, so the reporter's share is measured alone.
class EncodingOnlyStore : public ObservabilityStoring {
public:
    void insert(ObservabilityEventType, const ObservabilityEnvelope& envelope, const nlohmann::json& payload) override {
        benchmark::DoNotOptimize(nlohmann::json(envelope).dump().size() + payload.dump().size());
    }
    std::vector<StoredEvent> query(std::optional<ObservabilityEventType>, int64_t) override { return {}; }
    std::vector<StoredEvent> queryAfter(double, int64_t) override { return {}; }
    void deleteAll() override {}
};

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "sorvano-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path() / "sorvano-bench";
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path database() const { return path_ / "observability.sqlite3"; }

private:
    fs::path path_;
};

enum StoreKind { kNoStore = 0, kEncodingOnly = 1, kSQLite = 2 };
enum ContextKind { kFixed = 0, kCurrentDevice = 1 };

std::shared_ptr<ObservabilityStoring> makeStore(int kind, const BenchFolder& folder) {
    if (kind == kEncodingOnly) return std::make_shared<EncodingOnlyStore>();
    if (kind == kSQLite) return std::make_shared<ObservabilityStore>(folder.database());
    return nullptr;
}

ObservabilityService::ContextProvider makeProvider(int kind) {
    if (kind == kCurrentDevice) return [] { return DeviceContext::current("1.0", "1"); };
    return fixedContext;
}

void setLabel(benchmark::State& state) {
    static const char* stores[] = {"no store", "queued, encoded only", "queued to SQLite"};
    std::string label = stores[state.range(0)];
    if (state.range(1) == kCurrentDevice) label += ", device context read per event";
    state.SetLabel(label);
}

// Reporting into SQLite builds a backlog on the store queue; the flush at the end is not timed.
template <typename Report>
void reportingBench(benchmark::State& state, Report report) {
    BenchFolder folder;
    ObservabilityService service(100, makeStore(static_cast<int>(state.range(0)), folder),
                                 makeProvider(static_cast<int>(state.range(1))));
    for (auto _ : state) report(service);
    service.recentSpanRecords(0);  // after the timed loop
    state.SetItemsProcessed(state.iterations());
    setLabel(state);
}

void BM_AddBreadcrumb(benchmark::State& state) {
    reportingBench(state, [](ObservabilityService& service) {
        service.addBreadcrumb(Breadcrumb::Category::pipeline, Breadcrumb::Level::info, "Segment closed",
                              ObservabilityTags{{"samples", "48000"}});
    });
}

void BM_CaptureSpan(benchmark::State& state) {
    reportingBench(state, [](ObservabilityService& service) {
        service.captureSpan("asr.batchTranscribe", 182.5, {{"audioSamples", "48000"}, {"textLength", "57"}},
                            SpanStatus::ok, std::nullopt);
    });
}

void reportingArguments(benchmark::internal::Benchmark* bench) {
    bench->Args({kNoStore, kFixed})->Args({kEncodingOnly, kFixed})->Args({kEncodingOnly, kCurrentDevice});
    bench->Args({kSQLite, kFixed})->Iterations(20000);
}

BENCHMARK(BM_AddBreadcrumb)->Apply(reportingArguments);
BENCHMARK(BM_CaptureSpan)->Apply(reportingArguments);

// Sustained inserts straight into the store, each its own transaction as the service writes them.
void BM_StoreInsert(benchmark::State& state) {
    BenchFolder folder;
    ObservabilityStore store(folder.database());
    Breadcrumb breadcrumb("2026-03-01T10:00:00Z", Breadcrumb::Category::audio, Breadcrumb::Level::info,
                          "Input device changed", ObservabilityTags{{"device", "USB Audio"}});
    auto context = fixedContext();
    for (auto _ : state)
        store.insert(ObservabilityEventType::breadcrumb, ObservabilityEnvelope(ObservabilityEventType::breadcrumb, context),
                     breadcrumb);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(store.journalMode());
}
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reported through the service until every write has landed: the end-to-end rate.
void BM_ServiceToStoreThroughput(benchmark::State& state) {
    BenchFolder folder;
    ObservabilityService service(100, std::make_shared<ObservabilityStore>(folder.database()), fixedContext);
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i)
            service.captureSpan("postProcessing", 3.5, {{"textLength", "57"}}, SpanStatus::ok, std::nullopt);
        service.recentSpanRecords(0);  // waits for the queue
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ServiceToStoreThroughput)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read the diagnostics page and the uploader make.
void BM_StoreQueryNewest(benchmark::State& state) {
    BenchFolder folder;
    ObservabilityStore store(folder.database());
    auto context = fixedContext();
    for (int i = 0; i < 10000; ++i)
        store.insert(i % 3 ? ObservabilityEventType::breadcrumb : ObservabilityEventType::span,
                     ObservabilityEnvelope(ObservabilityEventType::breadcrumb, context),
                     Breadcrumb("2026-03-01T10:00:00Z", Breadcrumb::Category::ui, Breadcrumb::Level::info, "tap", {}));
    for (auto _ : state) benchmark::DoNotOptimize(store.query(ObservabilityEventType::span, state.range(0)));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreQueryNewest)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
