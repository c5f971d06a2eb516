/*
 * Serializes the crash payload and the breadcrumb dump as JSON, and runs the bridge's launch and
 * crash paths. configure() puts the bridge into a process-wide slot guarded by a mutex, installs
 * the terminate handler, turns any report left by the previous run into a stored event, then
 * enables capture for this run. On an uncaught exception the handler gives the exception's type
 * and what() to CrashCapture and to the active bridge, which writes last-breadcrumbs.json. At the
 * next launch that file and the pending report become one crash event, and both are deleted only
 * once the event is stored.
 */
#include "app/Diagnostics/CrashReporterBridge.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "Observability/DeviceFacts.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Files.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

std::mutex& activeBridgeMutex() {
    static std::mutex mutex;
    return mutex;
}

/// The bridge that receives uncaught exceptions; set by configure() and kept until the process ends.
std::shared_ptr<CrashReporterBridge>& activeCrashReporterBridge() {
    // Allocated with new and never deleted, so the slot is never destroyed at exit and the
    // terminate handler can still read it during static destruction.
    static auto* bridge = new std::shared_ptr<CrashReporterBridge>();
    return *bridge;
}

// Reads the type of the exception being handled through the Itanium ABI. With no active exception
// the result is "unknown". When demangling fails it is the mangled name. __cxa_demangle returns
// malloc'd memory, hence free, which is harmless on nullptr.
std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

// An empty optional leaves the key out of the object entirely rather than writing null.
template <typename T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// A missing key and an explicit null both read back as nullopt, so either form round-trips.
template <typename T>
void getOptional(const nlohmann::json& j, const char* key, std::optional<T>& value) {
    auto it = j.find(key);
    value = it == j.end() || it->is_null() ? std::nullopt : std::optional<T>(it->template get<T>());
}

}  // namespace

void to_json(nlohmann::json& j, const CrashReportPayload& value) {
    j = nlohmann::json{{"signal", value.signal},
                       {"stackTrace", value.stackTrace},
                       {"threads", value.threads},
                       {"binaryImages", value.binaryImages},
                       {"lastBreadcrumbs", value.lastBreadcrumbs}};
    putOptional(j, "exceptionType", value.exceptionType);
    putOptional(j, "exceptionMessage", value.exceptionMessage);
}

// Required keys go through at(), which throws when a key is missing; only the two exception fields
// may be absent.
void from_json(const nlohmann::json& j, CrashReportPayload& value) {
    j.at("signal").get_to(value.signal);
    getOptional(j, "exceptionType", value.exceptionType);
    getOptional(j, "exceptionMessage", value.exceptionMessage);
    j.at("stackTrace").get_to(value.stackTrace);
    j.at("threads").get_to(value.threads);
    j.at("binaryImages").get_to(value.binaryImages);
    j.at("lastBreadcrumbs").get_to(value.lastBreadcrumbs);
}

void to_json(nlohmann::json& j, const BreadcrumbDump& value) {
    j = nlohmann::json{{"capturedAt", value.capturedAt},
                       {"exceptionName", value.exceptionName},
                       {"breadcrumbs", value.breadcrumbs}};
    putOptional(j, "exceptionReason", value.exceptionReason);
}

void from_json(const nlohmann::json& j, BreadcrumbDump& value) {
    j.at("capturedAt").get_to(value.capturedAt);
    j.at("exceptionName").get_to(value.exceptionName);
    getOptional(j, "exceptionReason", value.exceptionReason);
    j.at("breadcrumbs").get_to(value.breadcrumbs);
}

CrashReporterBridge::CrashReporterBridge(std::shared_ptr<ObservabilityService> observability,
                                         std::shared_ptr<ObservabilityStoring> store, std::string appVersion,
                                         std::string buildNumber, const EnvironmentMap& env)
    : observability_(std::move(observability)),
      store_(std::move(store)),
      appVersion_(std::move(appVersion)),
      buildNumber_(std::move(buildNumber)),
      appSupportDirectory_(applicationDataDirectory(env)),
      breadcrumbsFileURL_(appSupportDirectory_ / "last-breadcrumbs.json"),
      crashReporter_(CrashCaptureConfiguration{appSupportDirectory_}) {}

// The directory error is swallowed: capture still gets enabled, and a missing folder only shows up
// when files are written. The terminate hook is already installed while the previous report is
// processed, and enable()'s result is ignored.
void CrashReporterBridge::configure() {
    try {
        ensurePrivateDirectory(appSupportDirectory_);
    } catch (const std::exception&) {
    }
    {
        std::lock_guard lock(activeBridgeMutex());
        // shared_from_this() throws std::bad_weak_ptr unless a std::shared_ptr already owns this
        // bridge.
        activeCrashReporterBridge() = shared_from_this();
    }
    std::set_terminate(crashReporterUncaughtExceptionHandler);
    processPendingCrashReportIfNeeded();
    crashReporter_.enable();
}

void crashReporterUncaughtExceptionHandler() {
    static std::atomic<bool> entered{false};
    // Only the first entry does any work; any later entry, from another thread or from a throw
    // inside this handler, aborts at once.
    if (entered.exchange(true)) std::abort();  // a second thread, or a throw inside this handler
    // Null when terminate is reached without an active exception; then nothing is recorded and the
    // process just aborts.
    if (std::exception_ptr current = std::current_exception()) {
        std::string name = currentExceptionTypeName();
        std::optional<std::string> reason;
        try {
            // Rethrown only to read what(); an exception not derived from std::exception leaves
            // the reason empty.
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            reason = error.what();
        } catch (...) {
        }
        // Noted before the bridge runs, so the report gets the exception even if saving
        // breadcrumbs fails.
        CrashCapture::noteUncaughtException(name, reason);
        std::shared_ptr<CrashReporterBridge> bridge;
        {
            std::lock_guard lock(activeBridgeMutex());
            // Copied under the lock so the bridge stays alive while it is used outside it.
            bridge = activeCrashReporterBridge();
        }
        if (bridge) bridge->handleUncaughtException(name, reason);
    }
    // The abort raises SIGABRT, whose capture handler writes the report that includes the
    // exception noted above.
    std::abort();
}

// Runs inside the terminate handler, so every failure is swallowed. The replace error handler
// turns invalid UTF-8 in a reason or breadcrumb into U+FFFD instead of throwing during dump().
void CrashReporterBridge::handleUncaughtException(const std::string& name, const std::optional<std::string>& reason) {
    try {
        BreadcrumbDump dump;
        dump.capturedAt = iso8601WithMilliseconds(SystemClock::shared().now());
        dump.exceptionName = name;
        dump.exceptionReason = reason;
        if (observability_) dump.breadcrumbs = observability_->recentBreadcrumbs(kBreadcrumbLimit);
        // Breadcrumbs carry what the user was doing: readable by the owner only.
        writeFileAtomically(breadcrumbsFileURL_, nlohmann::json(dump).dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace),
                            std::filesystem::perms(0600));
    } catch (...) {
    }
}

// An absent file or one that does not decode both give an empty list.
std::vector<Breadcrumb> CrashReporterBridge::loadPendingBreadcrumbs() const {
    auto text = readWholeFile(breadcrumbsFileURL_);
    if (!text) return {};
    if (auto dump = decodeJSON<BreadcrumbDump>(*text)) return dump->breadcrumbs;
    return {};
}

void CrashReporterBridge::processPendingCrashReportIfNeeded() {
    if (!crashReporter_.hasPendingReport()) return;
    CrashReportPayload payload;
    // Loaded before parsing, so the breadcrumbs are kept even when the report fails to parse.
    payload.lastBreadcrumbs = loadPendingBreadcrumbs();
    try {
        // The report holds bytes from the crashed process (its name, an exception's text) that need
        // not be UTF-8; the stored event must be.
        CrashReport report = CrashCapture::parse(crashReporter_.loadPendingReportData());
        payload.stackTrace = repairUTF8(CrashCapture::renderText(report));
        payload.signal = repairUTF8(report.signalName);
        if (report.hasExceptionInformation()) {
            payload.exceptionType = repairUTF8(*report.exceptionName);
            if (report.exceptionReason) payload.exceptionMessage = repairUTF8(*report.exceptionReason);
        }
    } catch (const CrashReportParseError& error) {
        // An unreadable report still becomes an event: signal "unknown" and the parse error as the
        // message.
        payload.signal = "unknown";
        payload.exceptionMessage = repairUTF8(std::string("Failed to decode crash report: ") + error.what());
    }
    // A report that could not be stored stays for the next launch: deleting it would lose the crash.
    if (!persistCrashPayload(payload)) return;
    // The purge result is ignored, and the breadcrumb file is removed through an error_code so a
    // failure cannot throw.
    crashReporter_.purgePendingReport();
    std::error_code ignored;
    std::filesystem::remove(breadcrumbsFileURL_, ignored);
}

// A store insert that throws, or a missing store, falls back to the service with source
// "PostMortem" and returns false, so the caller keeps the report.
bool CrashReporterBridge::persistCrashPayload(const CrashReportPayload& payload) {
    // The envelope's time is when the report is processed, not when the crash happened.
    ObservabilityEnvelope envelope(ObservabilityEventType::crash, DeviceContext::current(appVersion_, buildNumber_));
    if (store_) {
        try {
            store_->insert(ObservabilityEventType::crash, envelope, nlohmann::json(payload));
            return true;
        } catch (...) {
        }
    }
    if (observability_) {
        // Without an exception message the signal name becomes the error text, e.g. "SIGSEGV".
        std::string message = payload.exceptionMessage.value_or(payload.signal);
        observability_->captureError(CapturedCrashError(message),
                                     {{"source", "PostMortem"}, {"signal", payload.signal}}, true);
    }
    return false;
}

}  // namespace sorvano
