#include "Net/Http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Shared/Files.hpp"

namespace sorvano::net {

namespace fs = std::filesystem;

namespace {

void ensureGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return text.size() >= std::strlen(prefix) && ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

/// Why a transfer got no usable answer, in the words a person acts on.
std::string transportCause(CURLcode code, long systemError, const std::string& host) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "No network connection: could not reach " + host;
    case CURLE_COULDNT_CONNECT:
        if (systemError == ECONNREFUSED) return host + " refused the connection";
        if (systemError == ENETUNREACH || systemError == EHOSTUNREACH)
            return "No network connection: could not reach " + host;
        return "Could not connect to " + host;
    case CURLE_OPERATION_TIMEDOUT: return "The connection to " + host + " timed out";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "The secure connection to " + host + " could not be made";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "The connection to " + host + " broke off";
    case CURLE_TOO_MANY_REDIRECTS: return host + " sent the download round in circles (too many redirects)";
    default: return "The transfer from " + host + " failed (" + std::string(curl_easy_strerror(code)) + ")";
    }
}

std::string byteCount(int64_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string seconds(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(time.count()) / 1000.0);
    return text;
}

/// The settings every request shares: protocols, timeouts, headers, cancellation, stalls.
struct Request {
    CurlHandle curl;
    HeaderList headers;
    char errorText[CURL_ERROR_SIZE] = {};
    const TransferOptions* options = nullptr;
    std::function<void(curl_off_t now, curl_off_t total)> onProgress;
    /// Each header line of each response, the status lines of redirects included.
    std::function<void(const std::string& line)> onHeaderLine;
    /// The address whose answer came last: the sender of a redirect that was refused.
    std::string responder;
    // The stall rule's window: when it began and how many bytes had arrived then.
    std::chrono::steady_clock::time_point windowStart;
    curl_off_t windowBytes = 0;
    bool stalled = false;

    Request(const std::string& url, const TransferOptions& opts) : options(&opts) {
        ensureGlobalInit();
        curl.reset(curl_easy_init());
        if (!curl) throw NetError("transportFailed", "Cannot create an HTTP request");
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect may not take an https request down to plain http.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, startsWithNoCase(url, "https:") ? "https" : "http,https");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, opts.connectTimeoutSeconds);
        // A stall rule takes the place of libcurl's own low-speed limit, so one rule says when to give up.
        const bool stallRule = opts.stall.time.count() > 0;
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, stallRule ? 0L : opts.lowSpeedLimitBytesPerSecond);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallRule ? 0L : opts.lowSpeedTimeSeconds);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, opts.totalTimeoutSeconds);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Sorvano");
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Request::xferInfo);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Request::headerLine);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    }

    static size_t headerLine(char* data, size_t size, size_t count, void* self) {
        auto* request = static_cast<Request*>(self);
        const std::string line(data, size * count);
        if (startsWithNoCase(line, "HTTP/")) request->responder = request->effectiveURL(request->responder);
        if (request->onHeaderLine) request->onHeaderLine(line);
        return size * count;
    }

    void addHeader(const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw NetError("transportFailed", "Cannot build the request headers");
        headers.release();
        headers.reset(grown);
    }

    /// `stoppedOnPurpose`, when set, says that a write error was the body's own limit, not a failure.
    void perform(const std::string& url, const bool* stoppedOnPurpose = nullptr) {
        for (const auto& line : options->headers) addHeader(line);
        if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        if (cancelled()) throw NetError("cancelled", "Transfer cancelled: " + displayURL(url));
        windowStart = std::chrono::steady_clock::now();
        CURLcode code = curl_easy_perform(curl.get());
        if (code == CURLE_OK) return;
        if (code == CURLE_WRITE_ERROR && stoppedOnPurpose && *stoppedOnPurpose) return;
        if (code == CURLE_ABORTED_BY_CALLBACK && cancelled()) {
            throw NetError("cancelled", "Transfer cancelled: " + displayURL(url));
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && stalled) {
            const std::string rate = "less than " + byteCount(options->stall.bytes) + " arrived in " +
                                     seconds(options->stall.time);
            throw NetError("stalled", "The transfer of " + displayURL(url) + " stalled: " + rate, 0,
                           "The download from " + displayHost(effectiveURL(url)) + " stalled: " + rate);
        }
        std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
        long systemError = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &systemError);
        std::string cause = transportCause(code, systemError, displayHost(effectiveURL(url)));
        if (code == CURLE_UNSUPPORTED_PROTOCOL) cause = refusedAddressCause(url);
        throw NetError("transportFailed", "Transfer of " + displayURL(url) + " failed: " + detail, 0, cause);
    }

    /// An address the transfer may not go to, asked for or reached by a redirect: the server that
    /// sent the redirect is named apart from where it pointed.
    std::string refusedAddressCause(const std::string& url) const {
        const std::string target = effectiveURL(url);
        if (responder.empty() || target == responder) {
            return displayURL(target) + " is not an address a download may use (only http and https are)";
        }
        return displayHost(responder) + " sent the download on to " + displayURL(target) +
               ", an address that is not allowed";
    }

    /// Where the transfer ended up after redirects; `url` when curl cannot say.
    std::string effectiveURL(const std::string& url) const {
        char* last = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &last);
        return last && *last ? std::string(last) : url;
    }

    long statusCode() const {
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    bool cancelled() const { return options->cancel && options->cancel->load(); }

    /// Whether the stall rule ends the transfer, given the body bytes received so far.
    bool stallsAt(curl_off_t received) {
        const StallRule& rule = options->stall;
        if (rule.time.count() <= 0) return false;
        auto now = std::chrono::steady_clock::now();
        if (received < windowBytes) windowBytes = received;  // a redirect counts its body from zero
        if (received - windowBytes >= rule.bytes) {
            windowStart = now;
            windowBytes = received;
            return false;
        }
        stalled = now - windowStart >= rule.time;
        return stalled;
    }

    static int xferInfo(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* request = static_cast<Request*>(self);
        if (request->cancelled() || request->stallsAt(dlnow)) return 1;
        if (request->onProgress) request->onProgress(dlnow, dltotal);
        return 0;
    }
};

/// A response body kept in memory, up to a limit; past it the transfer is stopped.
struct CappedBody {
    std::string* body;
    bool cutOff = false;

    static size_t append(char* data, size_t size, size_t count, void* self) {
        auto* target = static_cast<CappedBody*>(self);
        const size_t bytes = size * count;
        const size_t room = maxKeptResponseBytes - std::min(target->body->size(), maxKeptResponseBytes);
        target->body->append(data, std::min(bytes, room));
        if (bytes <= room) return bytes;
        target->cutOff = true;
        return 0;  // stops the transfer
    }
};

/// "bytes 100-199/200" -> start 100, total 200; "bytes */200" -> total 200. -1 where absent.
struct ContentRange {
    int64_t start = -1;
    int64_t total = -1;
};

std::optional<ContentRange> parseContentRange(const std::string& value) {
    const std::string unit = "bytes ";
    if (!startsWithNoCase(value, unit.c_str())) return std::nullopt;
    std::string rest = value.substr(unit.size());
    ContentRange range;
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string span = rest.substr(0, slash);
    std::string total = rest.substr(slash + 1);
    while (!total.empty() && (total.back() == '\r' || total.back() == '\n' || total.back() == ' ')) total.pop_back();
    try {
        if (span != "*") range.start = std::stoll(span.substr(0, span.find('-')));
        if (total != "*") range.total = std::stoll(total);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return range;
}

/// Follows the Content-Range header through the header lines of a response.
void trackContentRange(const std::string& line, std::optional<ContentRange>& range) {
    // Each response of a redirect chain starts with its status line: forget the earlier headers.
    if (startsWithNoCase(line, "HTTP/")) range.reset();
    if (startsWithNoCase(line, "Content-Range:")) {
        std::string value = line.substr(std::strlen("Content-Range:"));
        value.erase(0, value.find_first_not_of(' '));
        range = parseContentRange(value);
    }
}

/// One GET attempt into the destination file. The file is opened only once the final response's
/// status is known, so an error page or a redirect body never lands in it.
class FileTransfer {
public:
    FileTransfer(const fs::path& destination, int64_t existingSize, int64_t expectedSize)
        : destination_(destination), existingSize_(existingSize), expectedSize_(expectedSize) {}
    ~FileTransfer() {
        if (fd_ >= 0) ::close(fd_);
    }

    void headerLine(const std::string& line) { trackContentRange(line, contentRange_); }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<FileTransfer*>(self);
        size_t bytes = size * count;
        if (!transfer->opened_ && !transfer->open()) return 0;  // aborts the transfer
        if (transfer->fd_ < 0) return bytes;                    // an error body: read and dropped
        const int64_t position = transfer->base_ + transfer->received_;
        if (transfer->expectedSize_ >= 0 && position + static_cast<int64_t>(bytes) > transfer->expectedSize_) {
            // Not the file asked for: what arrived of this answer goes; what the file held stays.
            transfer->tooLarge_ = true;
            if (::ftruncate(transfer->fd_, transfer->keptSize_) != 0) transfer->fileError_ = std::strerror(errno);
            return 0;
        }
        // The start of a whole answer that the file already holds is not written again.
        size_t written = position < transfer->keptSize_
                             ? static_cast<size_t>(std::min<int64_t>(transfer->keptSize_ - position,
                                                                     static_cast<int64_t>(bytes)))
                             : 0;
        while (written < bytes) {
            ssize_t n = ::write(transfer->fd_, data + written, bytes - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                transfer->fileError_ = std::strerror(errno);
                return 0;
            }
            written += static_cast<size_t>(n);
        }
        transfer->received_ += static_cast<int64_t>(bytes);
        return bytes;
    }

    /// Called once the body starts (or after the transfer when there was none).
    bool open() {
        opened_ = true;
        status_ = statusOf_ ? statusOf_() : 0;
        if (status_ == 200) {
            // The server ignored the range: its answer starts at byte 0, and the bytes already
            // here are skipped in it rather than thrown away.
            base_ = 0;
            keptSize_ = existingSize_;
            if (declaresMoreThanExpected()) return false;
            return openFile(0, existingSize_);
        }
        if (status_ == 206) {
            int64_t start = contentRange_ ? contentRange_->start : -1;
            if (start < 0 || start > existingSize_) {
                rangeError_ = true;
                return false;
            }
            base_ = start;
            keptSize_ = start;
            if (declaresMoreThanExpected()) return false;
            return openFile(0, start);
        }
        return true;  // 416 or an error status: the body is not ours to keep
    }

    void setResponseSource(std::function<long()> status, std::function<curl_off_t()> length) {
        statusOf_ = std::move(status);
        lengthOf_ = std::move(length);
    }

    const std::optional<ContentRange>& contentRange() const { return contentRange_; }
    const std::string& fileError() const { return fileError_; }
    bool rangeError() const { return rangeError_; }
    bool tooLarge() const { return tooLarge_; }
    bool opened() const { return opened_; }
    int64_t base() const { return base_; }
    int64_t received() const { return received_; }

    bool closeFile() {
        if (fd_ < 0) return true;
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) fileError_ = std::strerror(errno);
        return rc == 0;
    }

private:
    /// A body announced as longer than the rest of the expected file is refused before it is read.
    bool declaresMoreThanExpected() {
        curl_off_t length = -1;
        if (lengthOf_) length = lengthOf_();
        tooLarge_ = expectedSize_ >= 0 && length >= 0 && base_ + length > expectedSize_;
        return tooLarge_;
    }

    bool openFile(int extraFlags, int64_t keepBytes) {
        try {
            fd_ = openRegularFile(destination_, O_WRONLY | O_CREAT | extraFlags, LinkAtEnd::refuse);
        } catch (const FileOpenError& error) {
            fileError_ = error.what();
            return false;
        }
        if (::ftruncate(fd_, keepBytes) != 0 || ::lseek(fd_, keepBytes, SEEK_SET) < 0) {
            fileError_ = std::strerror(errno);
            return false;
        }
        return true;
    }

    fs::path destination_;
    int64_t existingSize_;
    int64_t expectedSize_;
    std::function<long()> statusOf_;
    std::function<curl_off_t()> lengthOf_;
    std::optional<ContentRange> contentRange_;
    std::string fileError_;
    bool rangeError_ = false;
    bool tooLarge_ = false;
    bool opened_ = false;
    long status_ = 0;
    int fd_ = -1;
    int64_t base_ = -1;
    /// The bytes of the file that this answer leaves as they were.
    int64_t keptSize_ = 0;
    int64_t received_ = 0;
};

int64_t fileSizeOrZero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

long responseStatus(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

/// The body length the response announced; -1 when it named none.
curl_off_t announcedLength(CURL* curl) {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length;
}

/// One GET. Returns the final status; 416 leaves the file untouched.
long fetchOnce(const std::string& url, const fs::path& destination, int64_t existingSize, int64_t expectedSize,
               const TransferOptions& options, std::optional<ContentRange>& rangeOf416) {
    Request request(url, options);
    FileTransfer transfer(destination, existingSize, expectedSize);
    CURL* c = request.curl.get();
    transfer.setResponseSource([c] { return responseStatus(c); }, [c] { return announcedLength(c); });
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
    request.onHeaderLine = [&transfer](const std::string& line) { transfer.headerLine(line); };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FileTransfer::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (existingSize > 0) {
        std::string range = std::to_string(existingSize) + "-";
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    }
    if (options.progress) {
        request.onProgress = [&](curl_off_t now, curl_off_t total) {
            if (transfer.base() < 0) return;
            options.progress(transfer.base() + now, total > 0 ? transfer.base() + total : -1);
        };
    }

    try {
        request.perform(url);
    } catch (const NetError& error) {
        transfer.closeFile();
        if (transfer.tooLarge()) {
            throw NetError("tooLarge",
                           "The answer from " + displayURL(url) + " is larger than the " +
                               std::to_string(expectedSize) + " bytes of the file; it was not kept",
                           0, displayHost(url) + " sent more than the file's " + std::to_string(expectedSize) + " bytes");
        }
        if (transfer.rangeError()) {
            throw NetError("transportFailed",
                           "The server sent a range of " + displayURL(url) + " that does not continue the file", 0,
                           displayHost(url) + " sent a part of the file that does not continue it");
        }
        if (!transfer.fileError().empty() && !error.isCancelled()) {
            throw NetError("fileFailed", "Cannot write " + destination.string() + ": " + transfer.fileError());
        }
        throw;
    }
    long status = request.statusCode();
    if (!transfer.opened() && !transfer.open()) {  // a body-less 200 still means an empty file
        throw NetError("fileFailed", "Cannot write " + destination.string() + ": " + transfer.fileError());
    }
    if (!transfer.closeFile()) {
        throw NetError("fileFailed", "Cannot write " + destination.string() + ": " + transfer.fileError());
    }
    if (status == 416) rangeOf416 = transfer.contentRange();
    if (status != 200 && status != 206 && status != 416) {
        throw NetError("httpStatus", "HTTP " + std::to_string(status) + " for " + displayURL(url), status,
                       describeHTTPStatus(displayHost(url), status));
    }
    if (options.progress && (status == 200 || status == 206)) {
        int64_t size = fileSizeOrZero(destination);
        options.progress(size, size);
    }
    return status;
}

}  // namespace

std::string displayURL(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    // "scheme://user:password@host/..." loses everything up to the '@' of its authority.
    const size_t scheme = shown.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(shown.find('/', authority), shown.size());
    const size_t at = shown.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) shown.erase(authority, at + 1 - authority);
    return shown;
}

std::string displayHost(const std::string& url) {
    const std::string shown = displayURL(url);
    const size_t scheme = shown.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string host = shown.substr(start, shown.find('/', start) - start);
    return host.empty() ? shown : host;
}

std::string describeHTTPStatus(const std::string& host, long status) {
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    if (status == 401 || status == 403) return host + " refused access to the file" + code;
    if (status == 404 || status == 410) return host + " does not have the file" + code;
    if (status == 416) return host + " refused the part of the file asked for" + code;
    if (status == 429) return host + " asks to wait before downloading more" + code;
    if (status >= 500 && status < 600) return host + " had a server error" + code;
    return host + " answered with something other than the file" + code;
}

DownloadResult downloadToFile(const std::string& url, const fs::path& destination, const TransferOptions& options,
                              int64_t expectedSize) {
    // Refused before anything is asked for: a link would take the answer out of the folder.
    if (auto why = whyNotRegularFile(destination)) {
        throw NetError("fileFailed", "Cannot write " + destination.string() + ": " + *why);
    }
    int64_t existing = fileSizeOrZero(destination);
    if (expectedSize >= 0 && existing > expectedSize) {
        // Longer than the file can be: not a start of it.
        std::error_code ec;
        fs::remove(destination, ec);
        existing = 0;
    }
    std::optional<ContentRange> rangeOf416;
    long status = fetchOnce(url, destination, existing, expectedSize, options, rangeOf416);
    if (status == 416) {
        if (rangeOf416 && rangeOf416->total == existing) {
            return DownloadResult{416, existing, true};
        }
        // The bytes on disk do not belong to this resource (larger than it, or of unknown size):
        // start again from nothing.
        std::error_code ec;
        fs::remove(destination, ec);
        status = fetchOnce(url, destination, 0, expectedSize, options, rangeOf416);
        if (status == 416) {
            throw NetError("httpStatus", "HTTP 416 for " + displayURL(url), status,
                           describeHTTPStatus(displayHost(url), status));
        }
        existing = 0;
    }
    return DownloadResult{status, fileSizeOrZero(destination), status == 206 && existing > 0};
}

namespace {

/// A ranged answer's body into the file at the range's start. Whether the body is taken is decided
/// once, at its first byte, from the status and Content-Range; a body not taken is not read.
struct RangeSink {
    int fd = -1;
    CURL* curl = nullptr;
    int64_t first = 0;
    int64_t last = 0;
    int64_t resourceSize = -1;
    std::optional<ContentRange> contentRange;
    std::string fileError;
    bool decided = false;
    /// The most body bytes the answer may bring; -1 means no limit.
    int64_t limit = 0;
    bool overran = false;
    bool stopped = false;  // the transfer was ended here on purpose
    long status = 0;
    int64_t written = 0;

    /// The limit for this answer's body, or none when the body does not continue the file.
    std::optional<int64_t> usableLimit() {
        status = responseStatus(curl);
        if (status == 206) {
            if (!contentRange || contentRange->start != first) return std::nullopt;
            return last - first + 1;
        }
        if (status == 200 && first == 0) {
            curl_off_t length = announcedLength(curl);
            if (resourceSize >= 0 && length > resourceSize) {
                overran = true;
                return std::nullopt;
            }
            return resourceSize;
        }
        return std::nullopt;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* sink = static_cast<RangeSink*>(self);
        size_t bytes = size * count;
        if (!sink->decided) {
            sink->decided = true;
            auto limit = sink->usableLimit();
            if (!limit) {
                sink->stopped = true;
                return 0;
            }
            sink->limit = *limit;
        }
        size_t take = bytes;
        if (sink->limit >= 0 && sink->written + static_cast<int64_t>(bytes) > sink->limit) {
            sink->overran = true;
            take = static_cast<size_t>(sink->limit - sink->written);
        }
        size_t done = 0;
        while (done < take) {
            ssize_t n = ::write(sink->fd, data + done, take - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                sink->fileError = std::strerror(errno);
                return 0;  // aborts the transfer
            }
            done += static_cast<size_t>(n);
        }
        sink->written += static_cast<int64_t>(take);
        if (take < bytes) {
            sink->stopped = true;
            return 0;
        }
        return bytes;
    }
};

}  // namespace

RangeResponse downloadRange(const std::string& url, int64_t first, int64_t last, int64_t resourceSize,
                            const fs::path& destination, const TransferOptions& options) {
    if (first < 0 || last < first) throw std::invalid_argument("downloadRange: an empty or negative range");
    Request request(url, options);
    RangeSink sink;
    sink.curl = request.curl.get();
    sink.first = first;
    sink.last = last;
    sink.resourceSize = resourceSize;
    auto fileFailure = [&](const std::string& reason) {
        return NetError("fileFailed", "Cannot write " + destination.string() + ": " + reason);
    };
    try {
        sink.fd = openRegularFile(destination, O_WRONLY | O_CREAT, LinkAtEnd::refuse);
    } catch (const FileOpenError& error) {
        throw fileFailure(error.what());
    }
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{sink.fd};
    struct stat info {};
    if (::fstat(sink.fd, &info) != 0) throw fileFailure(std::strerror(errno));
    // The range continues the file: bytes before it are kept, a gap would corrupt it.
    if (info.st_size < first) throw fileFailure("it holds fewer than the " + std::to_string(first) + " bytes before the range");
    if (::ftruncate(sink.fd, first) != 0 || ::lseek(sink.fd, first, SEEK_SET) < 0) {
        throw fileFailure(std::strerror(errno));
    }

    CURL* c = request.curl.get();
    std::string range = std::to_string(first) + "-" + std::to_string(last);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
    request.onHeaderLine = [&sink](const std::string& line) { trackContentRange(line, sink.contentRange); };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &RangeSink::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (options.progress) {
        request.onProgress = [&](curl_off_t now, curl_off_t total) { options.progress(now, total > 0 ? total : -1); };
    }
    try {
        request.perform(url, &sink.stopped);
    } catch (const NetError& error) {
        if (!sink.fileError.empty() && !error.isCancelled()) throw fileFailure(sink.fileError);
        throw;
    }
    RangeResponse response;
    response.statusCode = sink.decided ? sink.status : request.statusCode();
    if (sink.contentRange && sink.contentRange->start >= 0) response.contentRangeStart = sink.contentRange->start;
    response.overran = sink.overran;
    response.bodyBytes = sink.written;
    if (sink.overran && response.statusCode == 200) {
        // A whole answer larger than the resource is some other resource: none of it is kept.
        if (::ftruncate(sink.fd, first) != 0) throw fileFailure(std::strerror(errno));
        response.bodyBytes = 0;
    }
    int fd = sink.fd;
    sink.fd = -1;
    if (::close(fd) != 0) throw fileFailure(std::strerror(errno));
    return response;
}

HttpResponse get(const std::string& url, const TransferOptions& options) {
    Request request(url, options);
    HttpResponse response;
    CURL* c = request.curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
    CappedBody body{&response.body};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CappedBody::append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    request.perform(url, &body.cutOff);
    response.statusCode = request.statusCode();
    // A document cut short could read as a smaller valid one: it is refused whole.
    if (body.cutOff) {
        throw NetError("transportFailed", "The answer from " + displayURL(url) + " is larger than " +
                                              std::to_string(maxKeptResponseBytes / 1024) + " KB");
    }
    return response;
}

HttpResponse postJSON(const std::string& url, const std::string& jsonBody, const TransferOptions& options) {
    Request request(url, options);
    HttpResponse response;
    CURL* c = request.curl.get();
    request.addHeader("Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, jsonBody.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody.size()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    CappedBody body{&response.body};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CappedBody::append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    request.perform(url, &body.cutOff);
    response.statusCode = request.statusCode();
    response.bodyCutOff = body.cutOff;
    return response;
}

}  // namespace sorvano::net
