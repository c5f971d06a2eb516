/*
 * Loads recent errors, spans and breadcrumbs from the event store into summaries for the
 * diagnostics page, and runs the page's actions. Each published field changes through publish(),
 * which assigns and then calls the change handler with that field's Property; a successful refresh
 * emits five notifications in a fixed order. Failures do not propagate out of an action but end up
 * in the status line. The exporter exists only when a store does, so without one, export and draft
 * set the unavailable message.
 */
#include "app/Diagnostics/DiagnosticsViewModel.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

// Row limits for each event-type query; the breadcrumb limit also caps the fallback taken from
// error payloads.
constexpr int64_t kErrorLimit = 100;
constexpr int64_t kSpanLimit = 500;
constexpr int64_t kBreadcrumbLimit = 100;

// A fresh UUID on each call, so breadcrumb ids differ between refreshes.
BreadcrumbSummary summarize(const Breadcrumb& crumb) {
    return {makeUUID(), crumb.timestamp, std::string(rawValue(crumb.category)), std::string(rawValue(crumb.level)),
            crumb.message};
}

}  // namespace

std::string issueTrackerURL(const UserDefaults& defaults) {
    auto stored = defaults.stringValue(kIssueTrackerURLKey);
    // An empty stored value counts as absent and yields the placeholder.
    return stored && !stored->empty() ? *stored : std::string(kDefaultIssueTrackerURL);
}

bool isIssueTrackerConfigured(const std::string& url) { return !url.empty() && url != kDefaultIssueTrackerURL; }

std::filesystem::path defaultIssueDraftDirectory(const EnvironmentMap& env) {
    return applicationDataDirectory(env) / "IssueDrafts";
}

DiagnosticsViewModel::DiagnosticsViewModel(std::shared_ptr<ObservabilityStoring> store)
    : DiagnosticsViewModel(std::move(store), Options{}) {}

DiagnosticsViewModel::DiagnosticsViewModel(std::shared_ptr<ObservabilityStoring> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    // The constructor's refresh runs before any change handler can be set, so its updates notify
    // nobody.
    if (store_) exporter_.emplace(store_, options_.deviceContext, *options_.clock);
    refresh();
}

template <typename T>
void DiagnosticsViewModel::publish(T& field, T value, Property property) {
    field = std::move(value);
    if (onChange_) onChange_(property);
}

void DiagnosticsViewModel::setStatus(std::string message) {
    publish(statusMessage_, std::move(message), Property::statusMessage);
}

void DiagnosticsViewModel::refresh() {
    if (!store_) {
        publish(errors_, {}, Property::errors);
        publish(performance_, {}, Property::performance);
        publish(breadcrumbs_, {}, Property::breadcrumbs);
        setStatus(kUnavailableMessage);
        publish(lastRefreshedAt_, std::optional<double>(options_.clock->now()), Property::lastRefreshedAt);
        return;
    }

    std::vector<StoredEvent> errorRows, spanRows, breadcrumbRows;
    // All three queries share one try: if any fails, the published lists keep their previous
    // contents and only the status and time change.
    try {
        errorRows = store_->query(ObservabilityEventType::error, kErrorLimit);
        spanRows = store_->query(ObservabilityEventType::span, kSpanLimit);
        breadcrumbRows = store_->query(ObservabilityEventType::breadcrumb, kBreadcrumbLimit);
    } catch (const std::exception& error) {
        setStatus(std::string("Failed to load diagnostics: ") + error.what());
        publish(lastRefreshedAt_, std::optional<double>(options_.clock->now()), Property::lastRefreshedAt);
        return;
    }

    std::vector<ErrorSummary> errors;
    std::vector<Breadcrumb> carried;
    for (const auto& row : errorRows) {
        auto payload = decodeJSON<ErrorEvent>(row.payloadJSON);
        // Rows whose payload does not decode are skipped without notice.
        if (!payload) continue;
        errors.push_back({row.id, row.timestamp, payload->errorDomain, payload->errorCode, payload->message,
                          payload->isFatal, static_cast<int64_t>(payload->breadcrumbs.size())});
        carried.insert(carried.end(), payload->breadcrumbs.begin(), payload->breadcrumbs.end());
    }

    std::vector<SpanEvent> spans;
    for (const auto& row : spanRows) {
        if (auto payload = decodeJSON<SpanEvent>(row.payloadJSON)) spans.push_back(std::move(*payload));
    }

    std::vector<BreadcrumbSummary> breadcrumbs;
    // Breadcrumb rows are shown in the reverse of the order the store returns them.
    for (auto row = breadcrumbRows.rbegin(); row != breadcrumbRows.rend(); ++row) {
        if (auto payload = decodeJSON<Breadcrumb>(row->payloadJSON)) breadcrumbs.push_back(summarize(*payload));
    }
    // Used only when no breadcrumb row decodes; keeps the last 100 carried crumbs, e.g. 250
    // carried gives skip 150, so indices 150 to 249 are kept.
    if (breadcrumbs.empty()) {
        size_t skip = carried.size() > static_cast<size_t>(kBreadcrumbLimit) ? carried.size() - kBreadcrumbLimit : 0;
        for (size_t i = skip; i < carried.size(); ++i) breadcrumbs.push_back(summarize(carried[i]));
    }

    publish(errors_, std::move(errors), Property::errors);
    publish(performance_, summarizeSpans(spans), Property::performance);
    publish(breadcrumbs_, std::move(breadcrumbs), Property::breadcrumbs);
    setStatus("");
    publish(lastRefreshedAt_, std::optional<double>(options_.clock->now()), Property::lastRefreshedAt);
}

void DiagnosticsViewModel::clearAllData() {
    if (!store_) {
        setStatus(kUnavailableMessage);
        return;
    }
    try {
        store_->deleteAll();
    } catch (const std::exception& error) {
        setStatus(std::string("Failed to clear diagnostics: ") + error.what());
        return;
    }
    // Refreshes only after a successful delete; on failure the old lists stay on screen.
    refresh();
}

void DiagnosticsViewModel::exportReport(const std::filesystem::path& location, const SettingsSnapshot& settings) {
    if (!exporter_) {
        setStatus(kUnavailableMessage);
        return;
    }
    try {
        exporter_->exportBundle(location, settings);
        setStatus("Diagnostic report exported to " + DiagnosticBundleExporter::sanitizePath(location.string()));
    } catch (const std::exception& error) {
        setStatus(std::string("Failed to export report: ") + error.what());
    }
}

// The bundle is written before the URL is built, so it stays on disk even when the draft fails at
// the URL step.
std::optional<IssueDraft> DiagnosticsViewModel::prepareIssueDraft(const SettingsSnapshot& settings) {
    if (!exporter_) {
        setStatus(kUnavailableMessage);
        return std::nullopt;
    }
    // A private folder and an unguessable name: the bundle holds personal data, and a fixed name in a
    // shared folder could be planted or read by another user.
    std::filesystem::path folder =
        options_.issueDraftDirectory.empty() ? defaultIssueDraftDirectory() : options_.issueDraftDirectory;
    // The name joins a local-time stamp in %Y%m%d-%H%M%S form with the first 8 characters of a new
    // UUID in lowercase.
    std::string name = "sorvano-diagnostics-" + fileTimestamp(options_.clock->now()) + "-" +
                       asciiLowercase(makeUUID().substr(0, 8)) + ".json";
    std::filesystem::path location = folder / name;

    DiagnosticBundle bundle;
    try {
        ensurePrivateDirectory(folder);
        bundle = exporter_->exportBundle(location, settings);
    } catch (const std::exception& error) {
        setStatus(std::string("Failed to prepare report: ") + error.what());
        return std::nullopt;
    }

    std::string shownPath = DiagnosticBundleExporter::sanitizePath(location.string());
    // The built-in address is a placeholder that reaches nobody.
    const bool trackerConfigured = isIssueTrackerConfigured(options_.issueTrackerURL);
    // Starts as a present empty string, so an unconfigured tracker passes the check below; only a
    // configured tracker whose URL cannot be built fails.
    std::optional<std::string> url = std::string();
    if (trackerConfigured) url = DiagnosticBundleExporter::githubIssueURL(bundle, shownPath, options_.issueTrackerURL);
    if (!url) {
        setStatus("Failed to build GitHub issue URL");
        return std::nullopt;
    }

    std::string json;
    try {
        // The returned JSON is this re-encoding of the bundle; the file itself was written by
        // exportBundle.
        json = DiagnosticBundleExporter::encodePretty(bundle);
    } catch (const std::exception& error) {
        setStatus(std::string("Failed to prepare report: ") + error.what());
        return std::nullopt;
    }
    setStatus(trackerConfigured ? "Prepared report at " + shownPath
                                : "Saved report at " + shownPath + "; no issue tracker is configured");
    return IssueDraft{*url, std::move(json), location};
}

std::vector<PerformanceSummary> DiagnosticsViewModel::summarizeSpans(const std::vector<SpanEvent>& spans) {
    // The std::map keeps the rows sorted by operation name.
    std::map<std::string, std::vector<double>> groups;  // sorted by operation name
    for (const auto& span : spans) groups[span.operationName].push_back(span.durationMs);

    std::vector<PerformanceSummary> rows;
    rows.reserve(groups.size());
    for (auto& [name, durations] : groups) {
        std::sort(durations.begin(), durations.end());
        double sum = 0;
        for (double value : durations) sum += value;
        auto n = static_cast<int64_t>(durations.size());
        // Nearest-rank p95 over the sorted durations, e.g. n=20 gives round(18.05)=18, the 19th
        // value, and n=5 gives round(3.8)=4, the largest. Every group holds at least one span, so
        // n-1 is never negative and the clamp is a bound only.
        auto index = static_cast<int64_t>(std::round(static_cast<double>(n - 1) * 0.95));
        index = std::clamp<int64_t>(index, 0, n - 1);
        rows.push_back({name, name, n, sum / static_cast<double>(n), durations[static_cast<size_t>(index)]});
    }
    return rows;
}

std::string DiagnosticsViewModel::fileTimestamp(double secondsSince1970) {
    // Uses local time, so file names follow the machine's time zone.
    return localTimeString(secondsSince1970, "%Y%m%d-%H%M%S");
}

}  // namespace sorvano
