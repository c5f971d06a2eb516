#pragma once
// Diagnostic bundles: a redacted snapshot of the event store for a problem report, written as
// pretty-printed JSON with sorted keys, and the issue-draft address that summarises one.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Observability/ObservabilityRecords.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "Shared/Clock.hpp"

namespace sorvano {

/// The user's settings as the "Diagnostics" page reads them: setting name to text value.
using SettingsSnapshot = std::map<std::string, std::string>;

struct DiagnosticBundle {
    std::string exportedAt;  // ISO-8601 UTC with milliseconds
    std::string appVersion;
    std::string buildNumber;
    std::string platform;
    std::string osVersion;
    std::string deviceModel;
    std::vector<ErrorEvent> errors;  // newest first
    std::vector<SpanEvent> spans;    // newest first
    std::vector<std::string> crashes;  // stored crash payload JSON texts, newest first
    std::vector<Breadcrumb> recentBreadcrumbs;
    SettingsSnapshot settings;

    bool operator==(const DiagnosticBundle&) const = default;
};

void to_json(nlohmann::json& j, const DiagnosticBundle& value);
void from_json(const nlohmann::json& j, DiagnosticBundle& value);

class DiagnosticBundleExporter final {
public:
    using ContextProvider = std::function<DeviceContext()>;

    static constexpr int64_t kErrorLimit = 500;
    static constexpr int64_t kSpanLimit = 1000;
    static constexpr int64_t kCrashLimit = 100;
    static constexpr int64_t kBreadcrumbLimit = 100;

    /// Without a context provider every bundle carries DeviceContext::current() with its "unknown"
    /// application version and build number.
    explicit DiagnosticBundleExporter(std::shared_ptr<ObservabilityStoring> store,
                                      ContextProvider contextProvider = {},
                                      const Clock& clock = SystemClock::shared());

    /// Reads the store afresh. Throws the store's error when a query fails.
    DiagnosticBundle makeBundle(const SettingsSnapshot& settings) const;
    /// Builds a bundle and writes it atomically (mode 0600) to `location`; returns what it wrote.
    /// Throws the store's or the file system's error; an earlier file at the location then stays.
    DiagnosticBundle exportBundle(const std::filesystem::path& location, const SettingsSnapshot& settings) const;

    /// The document as written: pretty-printed, keys sorted at every level.
    static std::string encodePretty(const DiagnosticBundle& bundle);

    /// The redaction rule, for any text (file paths shown to the user among them).
    static std::string sanitizePath(std::string_view text);

    /// The issue-tracker address with exactly two query items, "title" and "body", replacing any query
    /// it had. Nothing when `repositoryURL` is not an absolute URL.
    static std::optional<std::string> githubIssueURL(const DiagnosticBundle& bundle, std::string_view bundlePath,
                                                     std::string_view repositoryURL);

private:
    std::shared_ptr<ObservabilityStoring> store_;
    ContextProvider contextProvider_;
    const Clock& clock_;
};

}  // namespace sorvano
