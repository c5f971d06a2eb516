#pragma once
// Connects crash capture to the event store: at launch it installs the uncaught-exception hook and
// turns the crash report left by the previous run into a stored crash event, together with the
// breadcrumbs the hook saved just before that run ended.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Observability/ObservabilityRecords.hpp"
#include "Observability/ObservabilityService.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "Shared/Environment.hpp"
#include "app/Diagnostics/CrashCapture.hpp"

namespace sorvano {

/// The payload of a stored crash event.
struct CrashReportPayload {
    std::string signal;  // "unknown" when the report could not be read
    std::optional<std::string> exceptionType;
    std::optional<std::string> exceptionMessage;
    std::string stackTrace;  // the whole report as text
    std::vector<std::string> threads;       // always empty
    std::vector<std::string> binaryImages;  // always empty
    std::vector<Breadcrumb> lastBreadcrumbs;

    bool operator==(const CrashReportPayload&) const = default;
};

/// The content of "last-breadcrumbs.json", written by the uncaught-exception hook.
struct BreadcrumbDump {
    std::string capturedAt;
    std::string exceptionName;
    std::optional<std::string> exceptionReason;
    std::vector<Breadcrumb> breadcrumbs;

    bool operator==(const BreadcrumbDump&) const = default;
};

void to_json(nlohmann::json& j, const CrashReportPayload& value);
void from_json(const nlohmann::json& j, CrashReportPayload& value);
void to_json(nlohmann::json& j, const BreadcrumbDump& value);
void from_json(const nlohmann::json& j, BreadcrumbDump& value);

/// What the observability service records when a crash event cannot be stored.
class CapturedCrashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The terminate handler that configure() installs: records the uncaught exception (type and
/// what()) for the crash report, lets the active bridge save the breadcrumbs, then aborts.
[[noreturn]] void crashReporterUncaughtExceptionHandler();

class CrashReporterBridge final : public std::enable_shared_from_this<CrashReporterBridge> {
public:
    static constexpr int kBreadcrumbLimit = 100;

    /// Either of `observability` and `store` may be absent. The data folder comes from `env`
    /// ($XDG_DATA_HOME/Sorvano or ~/.local/share/Sorvano).
    CrashReporterBridge(std::shared_ptr<ObservabilityService> observability,
                        std::shared_ptr<ObservabilityStoring> store, std::string appVersion, std::string buildNumber,
                        const EnvironmentMap& env = processEnvironment());

    /// At launch, in this order: the private data folder, this bridge as the process's active one
    /// (kept until the process ends), the uncaught-exception hook, the previous run's report turned
    /// into an event, crash capture for this run. The bridge must be owned by a std::shared_ptr.
    void configure();

    const std::filesystem::path& appSupportDirectory() const { return appSupportDirectory_; }
    const std::filesystem::path& breadcrumbsFileURL() const { return breadcrumbsFileURL_; }
    const CrashCapture& crashReporter() const { return crashReporter_; }

private:
    friend void crashReporterUncaughtExceptionHandler();

    void handleUncaughtException(const std::string& name, const std::optional<std::string>& reason);
    void processPendingCrashReportIfNeeded();
    std::vector<Breadcrumb> loadPendingBreadcrumbs() const;
    /// Whether the crash event is in the store; otherwise it is only reported to the service.
    bool persistCrashPayload(const CrashReportPayload& payload);

    std::shared_ptr<ObservabilityService> observability_;
    std::shared_ptr<ObservabilityStoring> store_;
    std::string appVersion_;
    std::string buildNumber_;
    std::filesystem::path appSupportDirectory_;
    std::filesystem::path breadcrumbsFileURL_;
    CrashCapture crashReporter_;
};

}  // namespace sorvano
