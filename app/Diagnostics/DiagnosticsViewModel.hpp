#pragma once
// The model behind the "Diagnostics" settings page: recent errors, per-operation timings and recent
// breadcrumbs from the event store, one status line, and the page's actions (refresh, clear, export
// a report, prepare an issue draft). All of it runs on the main thread; every assignment of a
// published value calls the change handler.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Observability/DiagnosticBundleExporter.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

/// The user-defaults key that names the issue tracker's new-issue address.
inline constexpr const char* kIssueTrackerURLKey = "sorvano.issueTrackerURL";
/// The project has no public issue tracker yet. The default is a reserved name that never resolves, so
/// an issue draft cannot reach a third party by accident; set the key to the tracker's ".../issues/new".
inline constexpr const char* kDefaultIssueTrackerURL = "https://issues.sorvano.invalid/issues/new";
/// The address under kIssueTrackerURLKey, or the default when it is absent or empty.
std::string issueTrackerURL(const UserDefaults& defaults);

/// Whether the address reaches a tracker: not empty and not the built-in placeholder.
bool isIssueTrackerConfigured(const std::string& url);

/// Where issue drafts are written: "IssueDrafts" in the application's data folder, made private
/// (0700) when used. A saved report outlives the session, unlike the runtime folder.
std::filesystem::path defaultIssueDraftDirectory(const EnvironmentMap& env = processEnvironment());

struct ErrorSummary {
    std::string id;
    std::string timestamp;
    std::string domain;
    std::string code;
    std::string message;
    bool isFatal = false;
    int64_t breadcrumbCount = 0;

    bool operator==(const ErrorSummary&) const = default;
};

struct PerformanceSummary {
    std::string id;  // the operation name
    std::string operationName;
    int64_t count = 0;
    double averageMs = 0;
    double p95Ms = 0;

    bool operator==(const PerformanceSummary&) const = default;
};

struct BreadcrumbSummary {
    std::string id;  // made afresh at each refresh
    std::string timestamp;
    std::string category;
    std::string level;
    std::string message;
};

struct IssueDraft {
    /// Empty while no issue tracker is configured: the report is then only saved.
    std::string issueURL;
    std::string bundleJSON;
    std::filesystem::path reportPath;
};

class DiagnosticsViewModel final {
public:
    enum class Property { errors, performance, breadcrumbs, lastRefreshedAt, statusMessage };
    using ChangeHandler = std::function<void(Property)>;

    struct Options {
        std::string issueTrackerURL = kDefaultIssueTrackerURL;
        /// Empty: defaultIssueDraftDirectory().
        std::filesystem::path issueDraftDirectory;
        const Clock* clock = &SystemClock::shared();
        /// What reports say about the application and the machine; without it, "unknown" versions.
        DiagnosticBundleExporter::ContextProvider deviceContext;
    };

    static constexpr const char* kUnavailableMessage = "Diagnostics store unavailable";

    /// The store may be absent (it could not be opened). Refreshes once.
    explicit DiagnosticsViewModel(std::shared_ptr<ObservabilityStoring> store);
    DiagnosticsViewModel(std::shared_ptr<ObservabilityStoring> store, Options options);

    void setChangeHandler(ChangeHandler handler) { onChange_ = std::move(handler); }

    const std::vector<ErrorSummary>& errors() const { return errors_; }
    const std::vector<PerformanceSummary>& performance() const { return performance_; }
    const std::vector<BreadcrumbSummary>& breadcrumbs() const { return breadcrumbs_; }
    /// Seconds since 1970 of the last refresh, absent before the first.
    std::optional<double> lastRefreshedAt() const { return lastRefreshedAt_; }
    const std::string& statusMessage() const { return statusMessage_; }

    void refresh();
    /// Deletes every stored event, then refreshes. The service's in-memory trail is not touched.
    void clearAllData();
    void exportReport(const std::filesystem::path& location, const SettingsSnapshot& settings);
    /// Writes a bundle (0600, unique name) into the private draft folder and returns the draft, or
    /// nothing with the reason in the status line.
    std::optional<IssueDraft> prepareIssueDraft(const SettingsSnapshot& settings);

private:
    static std::vector<PerformanceSummary> summarizeSpans(const std::vector<SpanEvent>& spans);
    static std::string fileTimestamp(double secondsSince1970);

    template <typename T>
    void publish(T& field, T value, Property property);
    void setStatus(std::string message);

    std::shared_ptr<ObservabilityStoring> store_;
    std::optional<DiagnosticBundleExporter> exporter_;
    Options options_;
    ChangeHandler onChange_;

    std::vector<ErrorSummary> errors_;
    std::vector<PerformanceSummary> performance_;
    std::vector<BreadcrumbSummary> breadcrumbs_;
    std::optional<double> lastRefreshedAt_;
    std::string statusMessage_;
};

}  // namespace sorvano
