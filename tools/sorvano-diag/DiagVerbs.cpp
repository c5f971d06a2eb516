/*
 * Lists every sorvano-diag verb as one row. Each row holds its name, usage text and summary, the
 * value options and flags its DiagArguments accepts, and the function that runs it.
 */
#include "DiagVerbs.hpp"

namespace sorvano::diag {

std::span<const DiagVerb> diagVerbs() {
    // The function-local static array is built once and lives for the whole program. This lets the
    // returned span refer to it after the call returns.
    static const DiagVerb verbs[] = {
        {"record", "[--breadcrumbs N] [--errors N] [--spans N] [--db PATH]",
         "write sample breadcrumbs, errors and spans through the observability service",
         {"breadcrumbs", "errors", "spans"}, {}, runRecord},
        {"list", "[--type error|breadcrumb|span|crash] [--limit N] [--db PATH]",
         "print stored events, newest first", {"type", "limit"}, {}, runList},
        {"retention", "[--days D] [--max N] [--db PATH]",
         "delete events older than D days (30), then all but the newest N (10000)", {"days", "max"}, {},
         runRetention},
        {"summary", "[--db PATH]", "recent errors, count, average and p95 per operation, recent breadcrumbs", {}, {},
         runSummary},
        {"bundle", "--out FILE [--tracker URL] [--db PATH]",
         "write a redacted diagnostic bundle and print its issue-draft address", {"out", "tracker"}, {}, runBundle},
        {"crash-selftest", "[--segv|--abort|--throw] [--db PATH]",
         "store the previous run's crash report as an event, then crash this run as asked", {},
         {"segv", "abort", "throw"}, runCrashSelftest},
        {"upload", "--endpoint URL [--db PATH]", "send every stored event to a telemetry collector, redacted",
         {"endpoint"}, {}, runUpload},
    };
    return verbs;
}

}  // namespace sorvano::diag
