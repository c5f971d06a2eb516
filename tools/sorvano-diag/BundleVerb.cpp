// bundle: writes a redacted diagnostic bundle, as "Export Report..." does, and prints the issue draft.

#include <iostream>

#include "DiagVerbs.hpp"
#include "app/Diagnostics/DiagnosticsViewModel.hpp"

namespace sorvano::diag {

int runBundle(const DiagArguments& arguments) {
    auto out = arguments.value("out");
    if (!out || out->empty()) throw UsageError("--out FILE is required");
    std::string tracker = arguments.value("tracker", kDefaultIssueTrackerURL);
    auto store = openStore(arguments, ObservabilityStore::Access::readOnly);
    if (!store) return 1;

    // Like the settings page: no settings manager here, and the versions of a page bundle ("unknown").
    DiagnosticBundleExporter exporter(store);
    DiagnosticBundle bundle = exporter.exportBundle(*out, {});
    std::string shownPath = DiagnosticBundleExporter::sanitizePath(std::filesystem::absolute(*out).string());
    std::cerr << "Wrote " << shownPath << ": " << bundle.errors.size() << " errors, " << bundle.spans.size()
              << " spans, " << bundle.crashes.size() << " crashes, " << bundle.recentBreadcrumbs.size()
              << " breadcrumbs\n";
    auto url = DiagnosticBundleExporter::githubIssueURL(bundle, shownPath, tracker);
    if (!url) {
        std::cerr << "sorvano-diag bundle: Failed to build GitHub issue URL from \"" << tracker << "\"\n";
        return 1;
    }
    std::cout << *url << "\n";
    return 0;
}

}  // namespace sorvano::diag
