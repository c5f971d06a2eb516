#include "PulseTestServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace sorvano::test {
namespace {

bool onPath(const std::string& program) {
    return runCommand("command -v " + program + " >/dev/null 2>&1") == 0;
}

extern "C" char** environ;

// Runs a program with extra environment entries, output to `logPath`; returns its pid (or -1). Built
// entirely before the spawn, since the test process has threads of its own.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& logPath) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        bool replaced = false;
        for (const auto& [key, value] : env) replaced = replaced || text.rfind(key + "=", 0) == 0;
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string tail(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    return text.size() > 800 ? text.substr(text.size() - 800) : text;
}

}  // namespace

PulseTestServer::PulseTestServer() {
    if (!onPath("pulseaudio") || !onPath("pactl") || !onPath("paplay")) {
        reason_ = "pulseaudio, pactl and paplay are needed (Debian packages pulseaudio, pulseaudio-utils)";
        return;
    }
    const fs::path config = dir_ / "server.pa";
    {
        std::ofstream out(config);
        out << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=" << sinkName << "\n"
            << "load-module module-remap-source source_name=" << microphoneName << " master=" << sinkName
            << ".monitor\n"
            << "set-default-sink " << sinkName << "\n"
            << "set-default-source " << microphoneName << "\n";
    }
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "state");
    // No D-Bus, no default script, no idle exit: only what the file above loads.
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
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
    if (!ready_) reason_ = "pulseaudio did not come up: " + tail(dir_ / "server.log");
}

PulseTestServer::~PulseTestServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    waitFor(pid_);
}

std::string PulseTestServer::serverAddress() const { return "unix:" + (dir_ / "native").string(); }

bool PulseTestServer::waitUntilReady() {
    const std::string probe = "pactl -s " + serverAddress() + " info >/dev/null 2>&1";
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it exited; nothing left to stop
            return false;
        }
        if (runCommand(probe) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void PulseTestServer::useForThisProcess() const { ::setenv("PULSE_SERVER", serverAddress().c_str(), 1); }

int PulseTestServer::play(const fs::path& file) const {
    pid_t player = spawn({"paplay", "-s", serverAddress(), "-d", sinkName, file.string()}, {}, dir_ / "paplay.log");
    if (player < 0) return -1;
    return waitFor(player);
}

}  // namespace sorvano::test
