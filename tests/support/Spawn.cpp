#include "Spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Progress.hpp"
#include "TestSupport.hpp"

extern "C" char** environ;

namespace sorvano::test {

bool onPath(const std::string& program) {
    return runCommand("command -v '" + program + "' >/dev/null 2>&1") == 0;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const EnvironmentOverrides& overrides,
                   const std::filesystem::path& logPath, int inheritFd, int outputFd) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        bool replaced = false;
        for (const auto& [key, value] : overrides) replaced = replaced || text.rfind(key + "=", 0) == 0;
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    else posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (inheritFd >= 0) posix_spawn_file_actions_adddup2(&actions, inheritFd, 3);
    // A fresh process group, so a terminal's Ctrl-C reaches only the test, which then stops its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored here, SIGPIPE would stay ignored in the child, and hide what a closed pipe does to it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

OutputPipe::OutputPipe() {
    // Kept from every child but the one given the write end: another's copy would keep the pipe open.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    else ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
}

OutputPipe::~OutputPipe() {
    childStarted();
    closeReader();
}

void OutputPipe::childStarted() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
}

const std::string& OutputPipe::text() {
    char buffer[4096];
    ssize_t got = 0;
    while (fds_[0] >= 0 && (got = ::read(fds_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, size_t(got));
    return text_;
}

void OutputPipe::closeReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
}

int runToolIntoClosedPipe(const std::string& tool, const std::vector<std::string>& arguments,
                          const std::filesystem::path& logPath) {
    OutputPipe output;
    output.closeReader();
    std::vector<std::string> argv{toolPath(tool).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawnProcess(argv, {}, logPath, -1, output.writeEnd());
    output.childStarted();
    return pid > 0 ? waitForExit(pid) : -1;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> waitForExitOrKill(pid_t pid, const Progress& also, Patience patience) {
    int status = 0;
    pid_t done = 0;
    const auto ended = [&] {
        done = ::waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno != EINTR);
    };
    if (waitWhileProgressing(ended, Progress().process(pid).with(also), patience))
        return done == pid ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
    ::kill(pid, SIGKILL);
    waitForExit(pid);
    return std::nullopt;
}

std::optional<int> endedWith(pid_t pid) {
    siginfo_t info{};
    if (pid <= 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid)
        return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    waitForExit(pid);
}

std::string fileTail(const std::filesystem::path& file, size_t bytes) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace sorvano::test
