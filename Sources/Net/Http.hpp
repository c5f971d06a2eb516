#pragma once
// A small blocking HTTP layer over libcurl, shared by the model downloads and the telemetry upload.
//
// How to use it:
//   - Resumable download (run it on a worker thread; it blocks until done, failed or cancelled):
//       std::atomic<bool> cancel{false};
//       net::TransferOptions options;
//       options.cancel = &cancel;                       // raise it from any thread to stop
//       options.progress = [](int64_t got, int64_t total) { ... };  // total is -1 when unknown
//       auto result = net::downloadToFile(url, folder / "model.bin.partial", options);
//     Bytes already in the file are kept and only the rest is asked for (Range); a server that
//     ignores the range restarts the file from zero; a file that is already whole comes back as 416
//     with `complete` set. Failures throw net::NetError; the file keeps what arrived, so calling again
//     resumes. Verify the result yourself (net::sha256OfFile) before moving it into place.
//   - JSON post:
//       auto response = net::postJSON(url, body, options);   // options.headers for auth etc.
//       if (response.statusCode / 100 == 2) ...
//     Any status comes back as a value (a POST does not follow redirects); only transport failures
//     and cancellation throw.
//   - One explicit byte range into a file (the caller resumes and retries itself):
//       auto answer = net::downloadRange(url, 0, 1023, folder / "chunk", options);
//     The status comes back as a value and nothing is restarted; only 2xx bodies are written.
//   - Plain GET: auto response = net::get(url, options);  // status and body as values
//   - Only http:// and https:// are spoken; a redirect from https never goes to plain http.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Net/NetError.hpp"

namespace sorvano::net {

struct TransferOptions {
    /// Extra request headers, each "Name: value".
    std::vector<std::string> headers;
    long connectTimeoutSeconds = 15;
    /// The transfer fails when it stays below this many bytes per second ...
    long lowSpeedLimitBytesPerSecond = 1;
    /// ... for this many seconds (a stalled server).
    long lowSpeedTimeSeconds = 60;
    /// Limit on the whole transfer; 0 means none (downloads of large files).
    long totalTimeoutSeconds = 0;
    /// Redirects a download may follow.
    long maxRedirects = 10;
    /// Checked while the transfer runs; when it turns true the transfer stops with a "cancelled" NetError.
    const std::atomic<bool>* cancel = nullptr;
    /// Bytes in the file so far and the expected final size (-1 when the server did not say).
    std::function<void(int64_t receivedBytes, int64_t totalBytes)> progress;
};

struct DownloadResult {
    /// 200 (whole body written), 206 (rest appended) or 416 (the file was already whole).
    long statusCode = 0;
    /// Size of the file after the transfer.
    int64_t fileSize = 0;
    /// Bytes that were already in the file were kept.
    bool resumed = false;
};

/// GET `url` into `destination`, resuming from the bytes already there. See the comment at the top.
DownloadResult downloadToFile(const std::string& url, const std::filesystem::path& destination,
                              const TransferOptions& options = {});

/// The most of a response body that is kept in memory; the rest is not read.
inline constexpr size_t maxKeptResponseBytes = 64 * 1024;

struct HttpResponse {
    long statusCode = 0;
    /// At most maxKeptResponseBytes of the answer.
    std::string body;
    /// The answer was longer: the transfer was stopped once the body held maxKeptResponseBytes.
    bool bodyCutOff = false;
};

/// POST `jsonBody` with Content-Type application/json; returns the status and body of the answer.
HttpResponse postJSON(const std::string& url, const std::string& jsonBody, const TransferOptions& options = {});

struct RangeResponse {
    long statusCode = 0;
    /// First byte of a 206 answer's Content-Range; none when it named none.
    std::optional<int64_t> contentRangeStart;
    /// Body bytes written to the destination (only 2xx bodies are written).
    int64_t bodyBytes = 0;
};

/// GET bytes [first, last] of `url` into `destination`, which is created or emptied first. Redirects
/// keep the range. Any status comes back as a value; throws NetError for transport failures,
/// cancellation and write failures.
RangeResponse downloadRange(const std::string& url, int64_t first, int64_t last,
                            const std::filesystem::path& destination, const TransferOptions& options = {});

/// GET `url` (following redirects); returns the status and body. Throws NetError for transport
/// failures, cancellation and an answer longer than maxKeptResponseBytes.
HttpResponse get(const std::string& url, const TransferOptions& options = {});

/// `url` without its user information, query and fragment, for messages and logs (each may carry a
/// password or a key).
std::string displayURL(const std::string& url);
/// The host of `url` as a person knows it: the name, with the port when the address gives one.
std::string displayHost(const std::string& url);
/// An answer other than the file, in plain words: "huggingface.co does not have the file (HTTP 404)".
std::string describeHTTPStatus(const std::string& host, long status);

}  // namespace sorvano::net
