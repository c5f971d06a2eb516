#pragma once
// Sends the stored observability events, redacted, to the telemetry collector in batches of at most
// 200: once at start, then every 900 seconds, and only while telemetry is switched on.
//
// The cursor is the (creation time, event id) of the newest event the collector accepted. The time
// stays under "sorvano.telemetryUploadCursor" as before; the id goes beside it, so that events that
// share one creation time are neither skipped nor sent twice when a batch ends among them.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Observability/ObservabilityStore.hpp"
#include "Shared/Clock.hpp"
#include "Shared/UserDefaults.hpp"
#include "app/Diagnostics/TelemetryURLSession.hpp"

namespace sorvano {

inline constexpr const char* kTelemetryUploadCursorKey = "sorvano.telemetryUploadCursor";
inline constexpr const char* kTelemetryUploadCursorIdKey = "sorvano.telemetryUploadCursorId";
inline constexpr const char* kTelemetryInstallIdKey = "sorvano.telemetryInstallId";
inline constexpr const char* kTelemetryEnabledKey = "sorvano.telemetryEnabled";
inline constexpr const char* kTelemetryEndpointURLKey = "sorvano.telemetryEndpointURL";
/// The project runs no telemetry collector yet, so there is no default endpoint: without one set
/// under kTelemetryEndpointURLKey nothing is uploaded and no data can reach a third party.
inline constexpr const char* kDefaultTelemetryEndpointURL = "";

/// The switch under kTelemetryEnabledKey; on when the key is absent.
bool telemetryEnabled(const UserDefaults& defaults);
/// The endpoint under kTelemetryEndpointURLKey, else kDefaultTelemetryEndpointURL.
std::string telemetryEndpointURL(const UserDefaults& defaults);

class TelemetryUploader final {
public:
    using EnabledProvider = std::function<bool()>;

    struct Options {
        double intervalSeconds = 900;
        const Clock* clock = &SystemClock::shared();
    };

    static constexpr int64_t kBatchSize = 200;

    /// `enabled` is asked before every batch. An endpoint that is not https (or http to this
    /// machine) is refused with a log line, and the uploader then never sends anything.
    TelemetryUploader(std::shared_ptr<ObservabilityStoring> store, std::shared_ptr<TelemetryURLSessionProtocol> session,
                      std::string endpointURL, EnabledProvider enabled, std::shared_ptr<UserDefaults> defaults);
    TelemetryUploader(std::shared_ptr<ObservabilityStoring> store, std::shared_ptr<TelemetryURLSessionProtocol> session,
                      std::string endpointURL, EnabledProvider enabled, std::shared_ptr<UserDefaults> defaults,
                      Options options);
    /// Stops the timer. A run still sending finishes on its own thread.
    ~TelemetryUploader();
    TelemetryUploader(const TelemetryUploader&) = delete;
    TelemetryUploader& operator=(const TelemetryUploader&) = delete;

    /// Stops any running timer, then uploads once at once and again at every interval, on a thread of
    /// its own.
    void start();
    /// Stops the timer; a run in progress is not interrupted.
    void stop();
    /// One upload run on the calling thread: batches until the backlog is sent, a batch fails or
    /// telemetry is switched off. Returns at once while another run is in progress.
    void uploadBatch();

    /// https to any host, or http to a loopback address (127.0.0.0/8, localhost, [::1]).
    static bool isAcceptableEndpoint(const std::string& url);

private:
    struct Core;
    struct Timer;

    std::shared_ptr<Core> core_;
    std::shared_ptr<Timer> timer_;
    double intervalSeconds_;
};

}  // namespace sorvano
