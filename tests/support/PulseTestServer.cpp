/*
 * Runs a private pulseaudio from a script written into its temporary folder, which also holds its
 * runtime, state and HOME. start writes the script once; launch spawns the server and waits until
 * pactl gets an answer, and restart repeats launch after kill. Signals go only to a positive pid_,
 * which kill or an early exit resets to -1.
 */
#include "PulseTestServer.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Progress.hpp"
#include "Spawn.hpp"

namespace sorvano::test {

PulseTestServer::PulseTestServer() { start(); }

// Uses the socket named by PULSE_SERVER instead of the folder's own, and makes that socket's
// folder first, ignoring errors.
PulseTestServer::PulseTestServer(ServingThisProcess) {
    socket_ = soundServerSocketOfThisProcess();
    if (socket_.empty()) {
        reason_ = "PULSE_SERVER names no socket of this program's own (the Qt test main sets one)";
        return;
    }
    std::error_code error;
    fs::create_directories(socket_.parent_path(), error);
    start();
}

void PulseTestServer::start() {
    // A missing tool leaves pid_ at -1 with a reason, so available() stays false.
    if (!onPath("pulseaudio") || !onPath("pactl") || !onPath("paplay")) {
        reason_ = "pulseaudio, pactl and paplay are needed (Debian packages pulseaudio, pulseaudio-utils)";
        return;
    }
    const fs::path config = dir_ / "server.pa";
    {
        std::ofstream out(config);
        // Remapping the sink's monitor makes the microphone hear whatever is played into the sink;
        // anonymous auth lets clients connect without a cookie.
        out << "load-module module-native-protocol-unix socket=" << socket_.string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=" << sinkName << "\n"
            << "load-module module-remap-source source_name=" << microphoneName << " master=" << sinkName
            << ".monitor\n"
            << "set-default-sink " << sinkName << "\n"
            << "set-default-source " << microphoneName << "\n";
    }
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "state");
    launch();
}

void PulseTestServer::launch() {
    const fs::path config = dir_ / "server.pa";
    // No D-Bus, no default script, no idle exit: only what server.pa loads. The socket stays where it
    // was, so a restart is the same server to its clients.
    pid_ = spawnProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                  "--disable-shm=yes", "--no-cpu-limit", "-F", config.string()},
                 {{"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()},
                  {"PULSE_STATE_PATH", (dir_ / "state").string()},
                  {"HOME", dir_.path().string()}},
                 dir_ / "server.log");
    if (pid_ < 0) {
        reason_ = "could not start pulseaudio";
        return;
    }
    ready_ = waitUntilReady();
    // On failure, the reason carries the end of the server's own log.
    if (!ready_) reason_ = "pulseaudio did not come up: " + fileTail(dir_ / "server.log");
}

PulseTestServer::~PulseTestServer() {
    resume();  // a stopped server would sit out the grace of a polite stop
    if (pid_ > 0) stopProcess(pid_);
}

void PulseTestServer::stall() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseTestServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PulseTestServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The killed process is reaped before pid_ is cleared, so no zombie is left behind.
    waitForExit(pid_);
    pid_ = -1;
    ready_ = false;
}

bool PulseTestServer::restart() {
    kill();
    launch();
    return available();
}

std::string PulseTestServer::serverAddress() const { return "unix:" + socket_.string(); }

bool PulseTestServer::waitUntilReady() {
    const std::string probe = "pactl -s " + serverAddress() + " info >/dev/null 2>&1";
    bool exited = false;
    const auto answers = [&] {
        int status = 0;
        // Each look reaps the server without blocking; a server that has exited ends the wait at
        // once.
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || runCommand(probe) == 0;
    };
    // The server's processor time and log size count as its progress, with a shorter stall than
    // the default.
    const bool ended = waitWhileProgressing(answers, Progress().process(pid_).file(dir_ / "server.log"),
                                            {.stall = std::chrono::seconds(15)});
    if (exited) pid_ = -1;  // nothing left to stop
    // Ready only when the probe answered, not when the wait gave up or the server exited.
    return ended && !exited;
}

void PulseTestServer::useForThisProcess() const { ::setenv("PULSE_SERVER", serverAddress().c_str(), 1); }

bool PulseTestServer::clientsRecording(int streams) const {
    // Counts only client streams, marked protocol-native, which leaves out the microphone's own
    // stream from the sink.
    return runCommand("test \"$(pactl -s " + serverAddress() +
                      " list short source-outputs | grep -c protocol-native)\" -eq " + std::to_string(streams)) == 0;
}

bool PulseTestServer::clientsPlaying(int streams) const {
    return runCommand("test \"$(pactl -s " + serverAddress() +
                      " list short sink-inputs | grep -c protocol-native)\" -eq " + std::to_string(streams)) == 0;
}

int PulseTestServer::play(const fs::path& file) const {
    // Blocks for as long as the file plays in real time; returns -1 when paplay cannot start.
    pid_t player = spawnProcess({"paplay", "-s", serverAddress(), "-d", sinkName, file.string()}, {}, dir_ / "paplay.log");
    if (player < 0) return -1;
    return waitForExit(player);
}

}  // namespace sorvano::test
