// retention: the limits the application applies at launch and exit, with the values given.

#include <iostream>

#include "DiagVerbs.hpp"
#include "Observability/ObservabilityDefaults.hpp"

namespace sorvano::diag {

int runRetention(const DiagArguments& arguments) {
    int64_t days = arguments.integer("days", kObservabilityRetentionMaxAgeDays);
    int64_t maxEvents = arguments.integer("max", kObservabilityRetentionMaxEvents);
    // A negative limit would empty the store.
    if (days < 0) throw UsageError("--days cannot be negative");
    if (maxEvents < 0) throw UsageError("--max cannot be negative");
    auto store = openStore(arguments);
    if (!store) return 1;
    size_t before = store->exportAll().size();
    store->applyRetention(days, maxEvents);
    size_t after = store->exportAll().size();
    std::cout << "Removed " << before - after << " events older than " << days << " days or beyond the newest "
              << maxEvents << "; " << after << " remain.\n";
    return 0;
}

}  // namespace sorvano::diag
