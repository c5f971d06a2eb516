/*
 * Sends a telemetry request as a JSON POST on the shared HTTP layer and returns the reply's body
 * and status; shared() gives one process-wide session, built on its first call.
 */
#include "app/Diagnostics/TelemetryURLSession.hpp"

#include <cmath>
#include <stdexcept>

#include "Net/Http.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

TelemetryResponse HttpTelemetrySession::data(const TelemetryRequest& request) {
    if (request.method != "POST") throw std::invalid_argument("only POST requests are sent");
    net::TransferOptions options;
    // The timeout is whole seconds, at least one: 0.4 rounds to 0 and is raised to 1, while 30.6
    // rounds to 31.
    options.totalTimeoutSeconds = std::max(1L, std::lround(request.timeoutSeconds));
    for (const auto& [name, value] : request.headers) {
        // The layer sets the JSON content type itself.
        if (asciiLowercase(name) == "content-type") continue;
        options.headers.push_back(name + ": " + value);
    }
    net::HttpResponse response = net::postJSON(request.url, request.body, options);
    return TelemetryResponse{std::move(response.body), response.statusCode};
}

std::shared_ptr<HttpTelemetrySession> HttpTelemetrySession::shared() {
    static auto session = std::make_shared<HttpTelemetrySession>();
    return session;
}

}  // namespace sorvano
