// upload: one telemetry run against the given collector, with the application's redaction and batching.
// The cursor is kept for this run only, so every stored event is offered.

#include <iostream>
#include <mutex>

#include "DiagVerbs.hpp"
#include "app/Diagnostics/TelemetryUploader.hpp"
#include "Net/Http.hpp"

namespace sorvano::diag {

namespace {

/// Tells what each request carried and how the collector answered.
class ReportingSession final : public TelemetryURLSessionProtocol {
public:
    TelemetryResponse data(const TelemetryRequest& request) override {
        size_t events = nlohmann::json::parse(request.body)["events"].size();
        TelemetryResponse response = HttpTelemetrySession::shared()->data(request);
        std::cout << "POST " << net::displayURL(request.url) << ": " << events << " events, status "
                  << response.statusCode.value_or(0) << "\n";
        return response;
    }
};

}  // namespace

int runUpload(const DiagArguments& arguments) {
    auto endpoint = arguments.value("endpoint");
    if (!endpoint || endpoint->empty()) throw UsageError("--endpoint URL is required");
    if (!TelemetryUploader::isAcceptableEndpoint(*endpoint)) {
        std::cerr << "sorvano-diag upload: refusing " << net::displayURL(*endpoint)
                  << ": only https, or http to this machine, is allowed\n";
        return 1;
    }
    auto store = openStore(arguments, ObservabilityStore::Access::readOnly);
    if (!store) return 1;
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    TelemetryUploader uploader(store, std::make_shared<ReportingSession>(), *endpoint, [] { return true; }, defaults);
    uploader.uploadBatch();
    auto cursor = defaults->doubleValue(kTelemetryUploadCursorKey);
    size_t left = store->queryAfter(cursor.value_or(0), 1).size();
    std::cout << (cursor ? "Accepted up to the event created at " + std::to_string(*cursor) : std::string("Nothing accepted"))
              << (left ? "; events remain unsent" : "") << "\n";
    return left == 0 ? 0 : 1;
}

}  // namespace sorvano::diag
