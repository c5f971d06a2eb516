#include "Spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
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

namespace {

/// Whether a process of group `group` still runs (one that has ended, a zombie, does not).
bool groupRuns(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool runs = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid pgrp ...: the name may hold anything but ends at the last ")".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, processGroup = 0;
        if (!(fields >> state >> parent >> processGroup)) continue;
        if (processGroup == group && state != 'Z' && state != 'X') {
            runs = true;
            break;
        }
    }
    ::closedir(proc);
    return runs;
}

}  // namespace

void stopProcessGroup(pid_t pid) {
    if (pid <= 0) return;
    stopProcess(pid);
    ::kill(-pid, SIGKILL);
    // SIGKILL cannot be caught: each ends as soon as the kernel gets round to it.
    while (groupRuns(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

namespace {

/// Whether a system call is a wait in a main loop: a poll on more than one descriptor.
bool mainLoopWait(uint64_t number, uint64_t descriptors) {
#ifdef SYS_poll
    if (number == SYS_poll) return descriptors > 1;
#endif
    return number == SYS_ppoll && descriptors > 1;
}

/// Whether a process stopped by the tracing was stopped in its main loop's wait (/proc names the
/// system call it was in, with its arguments).
bool stoppedInMainLoopWait(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long long number = -1;
    std::string first, second;
    if (!(in >> number >> first >> second)) return false;
    return number >= 0 && mainLoopWait(static_cast<uint64_t>(number), std::stoull(second, nullptr, 16));
}

}  // namespace

HeldAtItsWait::HeldAtItsWait(pid_t pid) : pid_(pid) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        failure_ = std::string("it cannot be traced: ") + std::strerror(errno);
        return;
    }
    attached_ = true;
    ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    while (const auto status = nextStop()) {
        if (WSTOPSIG(*status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info call{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) > 0 &&
                call.op == PTRACE_SYSCALL_INFO_ENTRY && mainLoopWait(call.entry.nr, call.entry.args[1])) {
                held_ = true;
                return;
            }
        } else if (*status >> 16 == PTRACE_EVENT_STOP && stoppedInMainLoopWait(pid)) {
            // Already waiting there (idle), interrupted: it waits there again once let go.
            held_ = true;
            return;
        }
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal_) != 0) {
            failure_ = std::string("it could not go on: ") + std::strerror(errno);
            return;
        }
        stopped_ = false;
        signal_ = 0;
    }
}

std::optional<int> HeldAtItsWait::nextStop() {
    int status = 0;
    pid_t stopped = 0;
    // Stops come one system call apart, mostly within microseconds: looked for over and over for a
    // moment before each pause, so that the process is hardly slowed on its way to the wait (slowed,
    // a window manager falls behind the windows it has to manage and never gets to wait).
    const auto came = [&] {
        for (int look = 0; look < 1000; ++look) {
            stopped = ::waitpid(pid_, &status, WNOHANG | __WALL);
            if (stopped == pid_ || (stopped < 0 && errno != EINTR)) return true;
            std::this_thread::yield();
        }
        return false;
    };
    const auto soon = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    if (!waitWhileProgressing(came, Progress().process(pid_, std::chrono::milliseconds(1)), {}, soon)) {
        failure_ = "it stood still elsewhere";
        return std::nullopt;
    }
    if (stopped != pid_ || !WIFSTOPPED(status)) {
        failure_ = "it ended";
        attached_ = false;
        return std::nullopt;
    }
    stopped_ = true;
    // A signal it was to get (not a stop of the tracing's own) is passed on as it goes on.
    const bool tracing = WSTOPSIG(status) == (SIGTRAP | 0x80) || status >> 16 == PTRACE_EVENT_STOP;
    signal_ = tracing ? 0 : WSTOPSIG(status);
    return status;
}

HeldAtItsWait::~HeldAtItsWait() {
    if (!attached_) return;
    // Detached from a stop only, it goes on from where it was as if it had never been held.
    if (!stopped_) {
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
        int status = 0;
        while (::waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {}
        const bool tracing = WIFSTOPPED(status) && status >> 16 == PTRACE_EVENT_STOP;
        signal_ = WIFSTOPPED(status) && !tracing ? WSTOPSIG(status) : 0;
    }
    ::ptrace(PTRACE_DETACH, pid_, nullptr, signal_);
}

std::string fileTail(const std::filesystem::path& file, size_t bytes) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace sorvano::test
