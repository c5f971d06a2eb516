#include "DelayingProxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvano::test {
namespace {

using Clock = std::chrono::steady_clock;

/// A D-Bus address's value with its %XX escapes undone.
std::string unescaped(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

/// The socket of the address's first Unix transport.
std::optional<std::pair<sockaddr_un, socklen_t>> socketOf(const std::string& address) {
    const std::string first = address.substr(0, address.find(';'));
    if (first.rfind("unix:", 0) != 0) return std::nullopt;
    const std::string keys = first.substr(5);
    for (size_t begin = 0; begin <= keys.size();) {
        const size_t end = std::min(keys.find(',', begin), keys.size());
        const std::string pair = keys.substr(begin, end - begin);
        begin = end + 1;
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = pair.substr(0, equals);
        const std::string value = unescaped(pair.substr(equals + 1));
        if ((key != "path" && key != "abstract") || value.size() + 1 > sizeof(sockaddr_un::sun_path)) continue;
        sockaddr_un socket{};
        socket.sun_family = AF_UNIX;
        // An abstract name follows a NUL byte, and is as long as the address says.
        const size_t offset = key == "abstract" ? 1 : 0;
        std::memcpy(socket.sun_path + offset, value.data(), value.size());
        return std::pair{socket, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size() +
                                                        (offset ? 0 : 1))};
    }
    return std::nullopt;
}

/// What one side sent, and when: held until the delay has passed since (passed on at once when
/// `unheld`).
struct Held {
    Clock::time_point arrived;
    std::string bytes;
    bool unheld = false;
};

/// One connection through the proxy: the program's side and the server's, and what each sent.
struct Connection {
    int sides[2];
    std::deque<Held> toward[2];  // toward[i]: what goes out on sides[i]
    bool open = true;
    /// Let in at once: its authentication passes unheld until the program's BEGIN line.
    bool authenticating = false;
    /// What the program sent while authenticating, where BEGIN is looked for.
    std::string said;
};

/// The line that ends a client's authentication; its messages follow it.
constexpr std::string_view authenticationEnd = "BEGIN\r\n";

bool writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

DelayingProxy::DelayingProxy(const std::string& target, std::chrono::milliseconds delay)
    : target_(target), delay_(delay) {
    if (!socketOf(target)) {
        reason_ = "no Unix socket in the address " + target;
        return;
    }
    const fs::path path = dir_ / "bus";
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::strncpy(own.sun_path, path.c_str(), sizeof own.sun_path - 1);
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening_ < 0 || ::bind(listening_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::listen(listening_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        reason_ = std::string("the proxy's socket: ") + std::strerror(errno);
        if (listening_ >= 0) ::close(listening_);
        listening_ = -1;
        return;
    }
    address_ = "unix:path=" + path.string();
    thread_ = std::thread([this] { run(); });
}

void DelayingProxy::letProgramsIn() { letIn_ = true; }

void DelayingProxy::setDelay(std::chrono::milliseconds delay) {
    delay_ = delay;
    // What it holds may be due now.
    const char wake = 1;
    (void)!::write(wake_[1], &wake, 1);
}

DelayingProxy::~DelayingProxy() {
    if (thread_.joinable()) {
        const char stop = 0;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : {listening_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void DelayingProxy::run() {
    const auto [target, targetLength] = *socketOf(target_);
    std::list<Connection> connections;
    for (;;) {
        // What is due goes out; the wait ends at the next that falls due, or at what comes in.
        const auto now = Clock::now();
        const auto delay = delay_.load();
        std::optional<Clock::time_point> next;
        for (Connection& connection : connections) {
            for (int side = 0; side < 2 && connection.open; ++side) {
                auto& queue = connection.toward[side];
                while (!queue.empty() && (queue.front().unheld || queue.front().arrived + delay <= now)) {
                    if (!writeAll(connection.sides[side], queue.front().bytes)) connection.open = false;
                    queue.pop_front();
                }
                if (queue.empty()) continue;
                const auto due = queue.front().arrived + delay;
                if (!next || due < *next) next = due;
            }
        }
        connections.remove_if([](Connection& connection) {
            if (connection.open) return false;
            for (const int fd : connection.sides) ::close(fd);
            return true;
        });

        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listening_, POLLIN, 0}};
        for (const Connection& connection : connections)
            for (const int fd : connection.sides) watched.push_back({fd, POLLIN, 0});
        const int timeout =
            next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count()) : -1;
        if (::poll(watched.data(), watched.size(), next ? std::max(timeout, 0) : -1) < 0 && errno != EINTR) break;
        if (watched[0].revents) {
            char reason = 0;
            if (::read(wake_[0], &reason, 1) != 1 || reason == 0) break;
        }
        if (watched[1].revents & POLLIN) {
            const int program = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = program < 0 ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&target), targetLength) == 0) {
                connections.push_back({{program, server}, {}, true, letIn_.load(), {}});
            } else {
                for (const int fd : {program, server})
                    if (fd >= 0) ::close(fd);
            }
        }
        size_t index = 2;
        const auto arrived = Clock::now();
        for (Connection& connection : connections) {
            for (int side = 0; side < 2; ++side, ++index) {
                if (index >= watched.size() || !watched[index].revents) continue;
                char buffer[65536];
                const ssize_t got = ::recv(connection.sides[side], buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                // Either side closing ends the connection: what the other had yet to get is dropped.
                if (got <= 0) {
                    connection.open = false;
                    continue;
                }
                std::string bytes(buffer, size_t(got));
                if (connection.authenticating && side == 0) {
                    // Up to the end of BEGIN goes at once, what follows it is held.
                    connection.said += bytes;
                    const size_t end = connection.said.find(authenticationEnd);
                    if (end != std::string::npos) {
                        const size_t rest = connection.said.size() - (end + authenticationEnd.size());
                        connection.toward[1].push_back({arrived, bytes.substr(0, bytes.size() - rest), true});
                        bytes.erase(0, bytes.size() - rest);
                        connection.authenticating = false;
                        connection.said.clear();
                    }
                }
                if (!bytes.empty())
                    connection.toward[1 - side].push_back({arrived, std::move(bytes), connection.authenticating});
            }
        }
    }
    for (const Connection& connection : connections)
        for (const int fd : connection.sides) ::close(fd);
}

}  // namespace sorvano::test
