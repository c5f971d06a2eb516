#pragma once
// The transport of the telemetry uploader: one request in, one response out.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvano {

struct TelemetryRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeoutSeconds = 30;
};

struct TelemetryResponse {
    std::string body;
    /// Absent when the answer was not an HTTP response.
    std::optional<long> statusCode;
};

class TelemetryURLSessionProtocol {
public:
    virtual ~TelemetryURLSessionProtocol() = default;
    /// Blocks until the exchange ends; throws the transport's error (a ReportableError) when there is
    /// no response at all.
    virtual TelemetryResponse data(const TelemetryRequest& request) = 0;
};

/// The shared HTTP layer (libcurl). Only JSON posts are spoken, which is all the uploader sends.
class HttpTelemetrySession final : public TelemetryURLSessionProtocol {
public:
    TelemetryResponse data(const TelemetryRequest& request) override;
    static std::shared_ptr<HttpTelemetrySession> shared();
};

}  // namespace sorvano
