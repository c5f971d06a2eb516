// summary: what the "Diagnostics" page shows: recent errors, timings per operation, recent breadcrumbs.

#include <cstdio>
#include <iostream>

#include "DiagVerbs.hpp"
#include "app/Diagnostics/DiagnosticsViewModel.hpp"

namespace sorvano::diag {

// Opens the store read-only and prints the three sections the view model exposes. A non-empty
// status message from the model counts as failure: it goes to stderr and the exit status is 1.
int runSummary(const DiagArguments& arguments) {
    auto store = openStore(arguments, ObservabilityStore::Access::readOnly);
    if (!store) return 1;
    DiagnosticsViewModel model(store);
    if (!model.statusMessage().empty()) {
        std::cerr << "sorvano-diag summary: " << model.statusMessage() << "\n";
        return 1;
    }

    std::cout << "Recent Errors (" << model.errors().size() << ")\n";
    for (const auto& error : model.errors()) {
        std::cout << "  " << error.timestamp << "  " << error.domain << "." << error.code
                  << (error.isFatal ? "  [fatal]" : "") << "  " << error.message << "  (" << error.breadcrumbCount
                  << " breadcrumbs)\n";
    }
    std::cout << "\nPerformance (" << model.performance().size() << " operations)\n";
    char line[512];
    // The header and every row use the same widths (36, 7, 12, 12), so the columns line up.
    // snprintf cuts off anything longer than the 512-byte buffer instead of writing past it.
    std::snprintf(line, sizeof(line), "  %-36s %7s %12s %12s\n", "operation", "count", "average ms", "p95 ms");
    std::cout << line;
    for (const auto& row : model.performance()) {
        // The count is cast to long long so that it matches %lld whatever its own integer type is.
        std::snprintf(line, sizeof(line), "  %-36s %7lld %12.2f %12.2f\n", row.operationName.c_str(),
                      static_cast<long long>(row.count), row.averageMs, row.p95Ms);
        std::cout << line;
    }
    std::cout << "\nRecent Breadcrumbs (" << model.breadcrumbs().size() << ")\n";
    for (const auto& crumb : model.breadcrumbs()) {
        std::cout << "  " << crumb.timestamp << "  " << crumb.level << "  " << crumb.category << "  " << crumb.message
                  << "\n";
    }
    return 0;
}

}  // namespace sorvano::diag
