#pragma once
// An HTTP server on 127.0.0.1 with an ephemeral port, for tests of the download and upload code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvano::test {

class LoopbackServer {
public:
    LoopbackServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }

    /// Starts serving once the routes are in place.
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!server_.is_running()) throw std::runtime_error("loopback server did not start");
    }

    /// Stops serving; the port is closed afterwards, so its URL then refuses connections.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        // The listening socket is closed only by stopping a running server.
        if (!thread_.joinable()) start();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    /// The Range header of every request seen so far ("" when none), in arrival order.
    std::vector<std::string> rangesSeen() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

    /// The server's own range handling would rewrite whatever a handler answers, so handlers that
    /// speak Range themselves take the request's ranges away from it. Records the header first.
    std::optional<int64_t> takeRangeStart(const httplib::Request& request) {
        std::string header = request.get_header_value("Range");
        {
            std::lock_guard lock(mutex_);
            ranges_.push_back(header);
        }
        const_cast<httplib::Request&>(request).ranges.clear();
        const std::string prefix = "bytes=";
        if (header.rfind(prefix, 0) != 0) return std::nullopt;
        return std::stoll(header.substr(prefix.size()));
    }

    /// A request's "bytes=first-[last]" range, recorded like takeRangeStart.
    struct ByteRange {
        int64_t first = 0;
        std::optional<int64_t> last;
    };
    std::optional<ByteRange> takeRange(const httplib::Request& request) {
        std::string header = request.get_header_value("Range");
        auto start = takeRangeStart(request);
        if (!start) return std::nullopt;
        ByteRange range{*start, std::nullopt};
        auto dash = header.find('-');
        if (dash != std::string::npos && dash + 1 < header.size()) range.last = std::stoll(header.substr(dash + 1));
        return range;
    }

    /// Like serveBody, but a closed range ("bytes=a-b") is answered with those bytes only, as a
    /// file server answers range requests.
    void serveRange(const httplib::Request& request, httplib::Response& response, const std::string& body) {
        answerRange(takeRange(request), response, body);
    }

    /// The answer of serveRange to a range already taken from its request.
    static void answerRange(const std::optional<ByteRange>& range, httplib::Response& response, const std::string& body) {
        auto size = static_cast<int64_t>(body.size());
        if (!range) {
            response.status = 200;
            response.set_content(body, "application/octet-stream");
            return;
        }
        if (range->first >= size) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        int64_t last = std::min(range->last.value_or(size - 1), size - 1);
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                 "/" + std::to_string(size));
        response.set_content(body.substr(static_cast<size_t>(range->first), static_cast<size_t>(last - range->first + 1)),
                             "application/octet-stream");
    }

    /// Answers like a well-behaved file server: 200 for the whole body, 206 for an open range,
    /// 416 with "bytes */size" when the range starts at or past the end.
    void serveBody(const httplib::Request& request, httplib::Response& response, const std::string& body) {
        auto start = takeRangeStart(request);
        if (!start) {
            response.status = 200;
            response.set_content(body, "application/octet-stream");
            return;
        }
        auto size = static_cast<int64_t>(body.size());
        if (*start >= size) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        response.status = 206;
        response.set_header("Content-Range",
                            "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
        response.set_content(body.substr(static_cast<size_t>(*start)), "application/octet-stream");
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    bool stopped_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
};

/// The bytes of a file (empty when it cannot be read), and a file made of the given bytes.
inline std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

/// Deterministic bytes that differ at every offset within a period of 251.
inline std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

/// Runs `call` on a thread of its own and returns what it returns. A call still waiting after 20 s
/// (a deadline for a slow machine) is stuck on the named pipe `fifo`: the test fails, and the pipe is
/// read to its end so that the call can finish.
template <class Call>
auto withoutWaitingOn(const std::filesystem::path& fifo, Call call) {
    auto result = std::async(std::launch::async, std::move(call));
    if (result.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "waits on the named pipe " << fifo;
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char block[65536];
        while (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
            if (fd >= 0 && ::read(fd, block, sizeof block) < 0) continue;
        }
        if (fd >= 0) ::close(fd);
    }
    return result.get();
}

}  // namespace sorvano::test
