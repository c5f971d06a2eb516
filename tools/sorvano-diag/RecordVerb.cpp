// record: sample breadcrumbs, errors and spans written the way the application reports them.

#include <iostream>

#include "DiagVerbs.hpp"
#include "Observability/ObservabilityService.hpp"

namespace sorvano::diag {

namespace {

// Reads a count option with its default and rejects negatives as a UsageError, which main turns
// into the verb's usage text and exit status 2. Zero is accepted and simply writes none of that
// kind.
int64_t countOption(const DiagArguments& arguments, const std::string& name, int64_t fallback) {
    int64_t count = arguments.integer(name, fallback);
    if (count < 0) throw UsageError("--" + name + " cannot be negative");
    return count;
}

}  // namespace

// Writes the requested numbers of breadcrumbs, errors and spans through ObservabilityService, then
// reads errors and spans back. It returns 1 when the store cannot be opened, when any store write
// failed, or when fewer records come back than were asked for.
int runRecord(const DiagArguments& arguments) {
    int64_t breadcrumbs = countOption(arguments, "breadcrumbs", 5);
    int64_t errors = countOption(arguments, "errors", 2);
    int64_t spans = countOption(arguments, "spans", 3);
    auto store = openStore(arguments);
    if (!store) return 1;

    ObservabilityService service(100, store, toolDeviceContext);
    constexpr Breadcrumb::Category categories[] = {Breadcrumb::Category::pipeline, Breadcrumb::Category::audio,
                                                   Breadcrumb::Category::model, Breadcrumb::Category::ui};
    // The category cycles by i % 4 and every fifth breadcrumb (i = 4, 9, …) is a warning. For
    // example, i = 5 gives an audio breadcrumb at info level, and i = 4 gives a pipeline
    // breadcrumb at warning level.
    for (int64_t i = 0; i < breadcrumbs; ++i)
        service.addBreadcrumb(categories[i % 4], i % 5 == 4 ? Breadcrumb::Level::warning : Breadcrumb::Level::info,
                              "sample breadcrumb " + std::to_string(i + 1), ObservabilityTags{{"sample", "true"}});
    for (int64_t i = 0; i < errors; ++i) {
        ObservabilityTags context{{"sample", "true"}, {"phase", "startRecording"}};
        // Even indexes capture a ReportableError and odd ones a plain std::runtime_error, so the
        // default of 2 errors records one of each.
        if (i % 2 == 0)
            service.captureError(ReportableError("CaptureError", "engineNotRunning", "The audio engine is not running"),
                                 context, false);
        else
            service.captureError(std::runtime_error("sample failure " + std::to_string(i + 1)), context, false);
    }
    for (int64_t i = 0; i < spans; ++i) {
        // Every third span (i = 2, 5, …) is started live, tagged and finished. The others are
        // captured with a duration of 120 + 35·i ms and 16000·(i + 1) audio samples; i = 1 gives
        // 155 ms and 32000 samples.
        if (i % 3 == 2) {
            auto span = service.startSpan("postProcessing", std::nullopt, {{"sample", "true"}});
            span->setTag("textLength", "42");
            span->finish();
        } else {
            service.captureSpan("asr.batchTranscribe", 120.0 + 35.0 * static_cast<double>(i),
                                {{"audioSamples", std::to_string(16000 * (i + 1))}, {"textLength", "42"}, {"sample", "true"}},
                                SpanStatus::ok, std::nullopt);
        }
    }
    // Reading back waits for every queued write; it also shows they landed.
    auto storedErrors = service.recentErrorRecords(errors);
    auto storedSpans = service.recentSpanRecords(spans);
    // The failed count is set against the total of all three kinds requested, breadcrumbs
    // included.
    if (int64_t failed = service.failedStoreWrites()) {
        std::cerr << "sorvano-diag record: " << failed << " of " << breadcrumbs + errors + spans
                  << " events could not be written to " << store->databasePath().string() << "\n";
        return 1;
    }
    std::cout << "Recorded " << breadcrumbs << " breadcrumbs, " << storedErrors.size() << " errors and "
              << storedSpans.size() << " spans in " << store->databasePath().string() << "\n";
    // Breadcrumbs are not read back, so only the error and span counts decide the exit status.
    return storedErrors.size() == static_cast<size_t>(errors) && storedSpans.size() == static_cast<size_t>(spans) ? 0 : 1;
}

}  // namespace sorvano::diag
