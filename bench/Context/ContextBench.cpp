// Context reading and correction learning. Targets: a context read of a window with a selected field
// and 150 labels under 30 ms; pair extraction on two 4,000-character texts under 10 ms; one append to
// a store of 800 full records under 50 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "AccessibilityBus.hpp"
#include "Context/DictationContextReader.hpp"
#include "Corrections/CorrectionDetectionService.hpp"
#include "GtkContextWindow.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/UserDefaults.hpp"
#include "XTestServer.hpp"

namespace {

using namespace sorvano;

/// About `length` characters of dictation; every seventh word differs in `edited`.
std::string dictation(size_t length, bool edited) {
    // The loop counts bytes, and the é of the edited word takes two, so the edited text can stop
    // after fewer words before the final cut.
    const char* words[] = {"meeting", "tomorrow", "cafe", "project", "review", "budget", "schedule"};
    std::string text;
    for (size_t i = 0; text.size() < length; ++i) {
        std::string word = words[i % 7];
        if (edited && i % 7 == 2) word = "caf\u00e9";
        text += word + " ";
    }
    return prefixGraphemes(text, length);
}

/// One desktop for every run of the benchmark: libatspi stays connected to the first accessibility
/// bus of the process.
struct Desktop {
    test::XTestServer x{test::XTestServer::Options{.windowManager = true}};
    std::unique_ptr<test::AccessibilityBus> bus;
    std::unique_ptr<test::GtkContextWindow> window;
    std::string problem;

    // Each step stops at the first piece that is unavailable and records its reason in problem;
    // the benchmarks check problem before touching window.
    Desktop() {
        if (!x.available()) {
            problem = x.unavailableReason();
            return;
        }
        x.useForThisProcess();
        bus = std::make_unique<test::AccessibilityBus>(x.display());
        if (!bus->available()) {
            problem = bus->unavailableReason();
            return;
        }
        bus->useForThisProcess();
        window = std::make_unique<test::GtkContextWindow>(
            x.display(), *bus,
            std::vector<std::string>{"--title", "server.go \u2014 Project", "--field", dictation(400, false), "--select",
                                     "10", "40", "--labels", "150"});
        if (!window->ready()) problem = "the test window did not come up";
    }
    static Desktop& shared() {
        static Desktop desktop;
        return desktop;
    }
};

void BM_ContextRead(benchmark::State& state) {
    Desktop& desktop = Desktop::shared();
    // An absent desktop marks the benchmark skipped with its reason instead of failing the whole
    // program.
    if (!desktop.problem.empty()) return state.SkipWithError(desktop.problem.c_str());
    static DictationContextReader reader(nullptr, [] { return std::nullopt; });
    FrontmostAppInfo app{"org.example.code", "Context Window", false, desktop.window->pid()};
    for (auto _ : state) {
        auto context = reader.readContext(app, std::nullopt);
        // A read that finds no selection stops the run, because its time would not be that of the
        // read being measured.
        if (!context || !context->selectedText) return state.SkipWithError("the read found no selection");
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_ContextRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PairExtraction(benchmark::State& state) {
    // Both texts are built before the loop, so only the extraction is timed; they differ in every
    // seventh word.
    std::string before = dictation(4000, false);
    std::string after = dictation(4000, true);
    for (auto _ : state) benchmark::DoNotOptimize(CorrectionDetectionService::extractCorrectionPairs(before, after));
}
BENCHMARK(BM_PairExtraction)->Unit(benchmark::kMillisecond);

// The store is filled to maxRecords before timing, so every timed append happens with the store
// already full.
void BM_AppendToAFullStore(benchmark::State& state) {
    InMemoryUserDefaults defaults;
    CorrectionRecordStore store(defaults, CorrectionRecordStore::defaultKey);
    CorrectionRecord record;
    record.capturedAt = 1.8e9;
    record.appBundleIdentifier = "org.kde.kate";
    record.appName = "Kate";
    record.injectedText = dictation(4000, false);
    record.observedText = dictation(4000, true);
    record.pairs = {{"cafe", "caf\u00e9", 80}};
    for (size_t i = 0; i < CorrectionRecordStore::maxRecords; ++i) {
        record.id = makeUUID();
        store.append(record);
    }
    for (auto _ : state) {
        // Each append gets a fresh id, so no two records share one.
        record.id = makeUUID();
        store.append(record);
    }
}
BENCHMARK(BM_AppendToAFullStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
