#pragma once
// A private PulseAudio server for capture tests: a null sink, and a "microphone" that records what is
// played into that sink. Its socket lives in its own temporary folder, so it never meets another
// server on the machine; code under test is given its address, or, where it takes none, the server
// listens where this process's clients look (servingThisProcess, see ProcessPlaces.hpp).

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ProcessPlaces.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

class PulseTestServer {
public:
    /// Starts the server and waits until it answers; on failure `available()` is false with a reason.
    PulseTestServer();
    /// The same, on the socket this process's own clients find (PULSE_SERVER), for code under test that
    /// takes no address. One at a time.
    explicit PulseTestServer(ServingThisProcess);
    /// Stops the server (only the process started here) and removes its folder.
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    bool available() const { return pid_ > 0 && ready_; }
    const std::string& unavailableReason() const { return reason_; }

    /// "unix:<its socket>".
    std::string serverAddress() const;
    static constexpr const char* sinkName = "sorvano_test_sink";
    static constexpr const char* microphoneName = "sorvano_test_mic";

    /// Points this process's PulseAudio clients at the server (PULSE_SERVER). Only while no other
    /// thread runs: a program that has threads serves this process instead (servingThisProcess).
    void useForThisProcess() const;
    /// Plays the file into the sink in real time and waits for it; returns paplay's exit status.
    int play(const fs::path& file) const;
    /// Whether as many clients record from the server as `streams` (the microphone's own stream from
    /// the sink is the server's).
    bool clientsRecording(int streams) const;
    /// Whether as many clients play into the server as `streams` (a cue, the test's own player).
    bool clientsPlaying(int streams) const;

    /// Stops the server as a hung one stands (SIGSTOP): its socket is there and the kernel still queues
    /// connections to it, but nothing is answered until resume() (SIGCONT).
    void stall();
    void resume();

    /// Kills the server as a crash would (SIGKILL), leaving its socket behind, and reaps it.
    void kill();
    /// Starts the server again on the same socket and waits until it answers; false if it does not.
    bool restart();

private:
    void start();
    void launch();
    bool waitUntilReady();

    TempDir dir_;
    fs::path socket_ = dir_ / "native";
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string reason_;
};

/// In a test: skips with the reason when the server could not start, or fails when CI is set.
#define SORVANO_REQUIRE_PULSE(server)                                      \
    do {                                                                   \
        if (!(server).available()) {                                       \
            if (std::getenv("CI")) FAIL() << (server).unavailableReason(); \
            GTEST_SKIP() << (server).unavailableReason();                  \
        }                                                                  \
    } while (0)

}  // namespace sorvano::test
