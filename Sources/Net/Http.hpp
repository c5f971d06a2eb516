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
//     Bytes already in the file are kept and only the rest is asked for (Range); from a server that
//     ignores the range, the bytes already there are skipped in its whole answer; a file that is
//     already whole comes back as 416 with `complete` set. Failures throw net::NetError; the file keeps what arrived, so calling again
//     resumes. Pass the file's expected size to stop a server that sends more than that. Verify the
//     result yourself (net::sha256OfFile) before moving it into place.
//   - JSON post:
//       auto response = net::postJSON(url, body, options);   // options.headers for auth etc.
//       if (response.statusCode / 100 == 2) ...
//     Any status comes back as a value (a POST does not follow redirects); only transport failures
//     and cancellation throw.
//   - One explicit byte range, written into a file where it belongs (the caller resumes and retries):
//       auto answer = net::downloadRange(url, offset, offset + 1023, fileSize, folder / "f.partial", options);
//     The status comes back as a value and nothing is restarted; only a body that continues the file
//     is written, and no more of it than was asked for.
//   - Large downloads set options.stall (kDownloadStall) rather than a total time limit: a slow link
//     that keeps delivering is never cut off, a silent or dripping one is.
//   - Plain GET: auto response = net::get(url, options);  // status and body as values
//   - Only http:// and https:// are spoken; a redirect from https never goes to plain http.
//   - The destination file is written where it is and only as a regular file: a link, a named pipe,
//     a device or a folder in its place fails as a "fileFailed" NetError saying which it is, before
//     anything is asked for (see openRegularFile).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Net/NetError.hpp"

namespace sorvano::net {

/// A transfer has stalled when fewer than `bytes` arrive within `time`, counted from its start and
/// again from each time that many have arrived. A zero time turns the check off.
struct StallRule {
    std::chrono::milliseconds time{0};
    int64_t bytes = 1;
};

/// The rule for model downloads: less than 64 KiB in 60 s. The slowest link a model download must
/// finish on delivers about 6 MB a minute, a hundred times more, and a dropout of half a minute
/// (Wi-Fi roaming, a mobile hand-over, a router reconnecting) plus the TCP retransmission back-off
/// after it passes without a failed attempt; a link that cannot deliver 64 KiB a minute would need
/// a month for the speech model, and a server dripping a few bytes a second is caught within the
/// minute. A stall costs little: what arrived stays, and the next attempt continues from it.
inline constexpr StallRule kDownloadStall{std::chrono::seconds(60), 64 * 1024};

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
    /// Off unless set; when set, it replaces the low-speed limit above, and a stalled transfer fails
    /// with a "stalled" NetError.
    StallRule stall;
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

/// GET `url` into `destination` (created 0600), resuming from the bytes already there. See the
/// comment at the top. With `expectedSize` (-1: unknown), an answer that would make the file larger
/// is not the file: the transfer stops, the file is cut back to what it held before the answer, and
/// a "tooLarge" NetError is thrown; a file already larger is started again.
DownloadResult downloadToFile(const std::string& url, const std::filesystem::path& destination,
                              const TransferOptions& options = {}, int64_t expectedSize = -1);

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
    /// Body bytes written to the destination.
    int64_t bodyBytes = 0;
    /// The answer held more than could be used: a 206 longer than the range (the range's bytes are
    /// written, the rest is not read), or a 200 larger than `resourceSize` (not the resource asked
    /// for: nothing of it is kept).
    bool overran = false;
};

/// GET bytes [first, last] of `url` into `destination` at offset `first`. The file (created 0600) is
/// opened and cut to `first` bytes before the request, so a file that cannot be written fails before
/// anything is asked. Only a body that continues the file is written: a 206 whose Content-Range
/// starts at `first`, or a 200 (the whole resource, at most `resourceSize` bytes; -1: no limit)
/// when `first` is 0; other bodies are not read. Redirects keep the range. Any status comes back as
/// a value; throws NetError for transport failures, stalls, cancellation and write failures, and
/// what was written stays.
RangeResponse downloadRange(const std::string& url, int64_t first, int64_t last, int64_t resourceSize,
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
