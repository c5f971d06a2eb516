#pragma once
// A bus made slow on purpose: a proxy in front of a D-Bus server's Unix socket that passes on what each
// side sends only once it has been held for a delay the test chooses, as a bus on a busy machine, or a
// stalled one, answers. Every connection made to the proxy is one of its own to the server, so the
// server sees this process's credentials (the same user's) in place of the program's; file
// descriptors sent along are not passed on.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TestSupport.hpp"

namespace sorvano::test {

class DelayingProxy {
public:
    /// `target`: the server's D-Bus address (its first Unix socket: "unix:path=..." or
    /// "unix:abstract=...").
    DelayingProxy(const std::string& target, std::chrono::milliseconds delay);
    /// Stops passing anything on and closes every connection.
    ~DelayingProxy();
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    bool available() const { return listening_ >= 0; }
    const std::string& unavailableReason() const { return reason_; }
    /// The address programs are given in place of the server's.
    const std::string& address() const { return address_; }
    /// Holds everything for `delay` after it came from now on, what it holds already too: a delay of
    /// none lets go of it all.
    void setDelay(std::chrono::milliseconds delay);
    /// Connections made from now on are let in at once, whatever the delay: their authentication (the
    /// lines up to the program's BEGIN) passes unheld, and only the messages after it are held, as a
    /// server that lets a program in and then stalls holds them.
    void letProgramsIn();

private:
    void run();

    TempDir dir_;
    std::string target_;
    std::atomic<std::chrono::milliseconds> delay_;
    std::atomic<bool> letIn_ = false;
    int listening_ = -1;
    /// Written to when the delay changes (1), and when the proxy goes (0).
    int wake_[2] = {-1, -1};
    std::string address_;
    std::string reason_;
    std::thread thread_;
};

}  // namespace sorvano::test
