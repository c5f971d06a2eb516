#include "PostProcessing/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace sorvano {
namespace {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throwSystemError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

/// Close-on-exec on both ends, so that children started at the same time from other threads do not
/// inherit (and hold open) each other's pipes.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError(errno, "cannot create a pipe");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

/// A descriptor that becomes readable when the process exits; none on kernels without pidfd.
UniqueFd openProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

/// Writes what the pipe takes now. A child that has closed its standard input must not raise
/// SIGPIPE in this process: the signal is blocked on this thread and a pending one is consumed.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written = ::write(fd, data, size);
    int error = errno;
    if (written < 0 && error == EPIPE) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

/// Reads what is there; returns false once the pipe has reached its end or failed.
bool drain(int fd, std::string& into) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

int32_t statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

pid_t spawnChild(const std::string& executable, const std::vector<std::string>& arguments, int input, int output,
                 int errorOutput) {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errorOutput, STDERR_FILENO);

    // Its own process group, so that cancelling also ends whatever the child started; default
    // signal handling and an empty mask, whatever this process has changed for itself.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int error = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) throwSystemError(error, "cannot start " + executable);
    return pid;
}

}  // namespace

ChildProcessResult runChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                   const ChildProcessOptions& options, std::stop_token cancel) {
    Pipe output = makePipe();
    Pipe errorOutput = makePipe();
    Pipe input;
    if (options.standardInput) {
        input = makePipe();
    } else {
        input.read = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!input.read) throwSystemError(errno, "cannot open /dev/null");
    }
    Pipe wake = makePipe();
    setNonBlocking(wake.read.get());
    setNonBlocking(wake.write.get());

    const pid_t pid = spawnChild(executable, arguments, input.read.get(), output.write.get(), errorOutput.write.get());
    input.read.reset();
    output.write.reset();
    errorOutput.write.reset();
    setNonBlocking(output.read.get());
    setNonBlocking(errorOutput.read.get());
    if (input.write) setNonBlocking(input.write.get());
    UniqueFd exitFd = openProcessFd(pid);

    // Registered after the spawn: a stop requested earlier runs the callback right here.
    const int wakeFd = wake.write.get();
    std::stop_callback onCancel(cancel, [wakeFd] {
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd, &byte, 1);
    });

    ChildProcessResult result;
    const std::string& toWrite = options.standardInput ? *options.standardInput : std::string();
    size_t written = 0;
    bool terminating = false;
    bool killed = false;
    std::chrono::steady_clock::time_point killAt;
    int waitStatus = 0;

    for (;;) {
        if (input.write && written == toWrite.size()) input.write.reset();

        bool exited = false;
        if (!exitFd) {
            // Without a pidfd, look for the exit without reaping: the zombie must keep the group id.
            siginfo_t info{};
            exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == pid;
        }
        if (!exited) {
            pollfd fds[5];
            nfds_t count = 0;
            auto add = [&](int fd, short events) {
                if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
            };
            add(output.read.get(), POLLIN);
            add(errorOutput.read.get(), POLLIN);
            add(input.write.get(), POLLOUT);
            add(wake.read.get(), POLLIN);
            add(exitFd.get(), POLLIN);

            int timeoutMs = exitFd ? -1 : 20;
            if (terminating && !killed) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now());
                int leftMs = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
                timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
            }
            int ready = ::poll(fds, count, timeoutMs);
            if (ready < 0 && errno != EINTR) {
                // Nothing sensible is left to wait on; make sure the child ends and is reaped.
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &waitStatus, 0);
                break;
            }
            for (nfds_t i = 0; ready > 0 && i < count; ++i) {
                if (fds[i].revents == 0) continue;
                int fd = fds[i].fd;
                if (fd == output.read.get()) {
                    if (!drain(fd, result.standardOutput)) output.read.reset();
                } else if (fd == errorOutput.read.get()) {
                    if (!drain(fd, result.standardError)) errorOutput.read.reset();
                } else if (fd == input.write.get()) {
                    ssize_t n = writeWithoutSigpipe(fd, toWrite.data() + written, toWrite.size() - written);
                    if (n > 0) {
                        written += static_cast<size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        input.write.reset();  // the child does not read any more
                    }
                } else if (fd == wake.read.get()) {
                    char sink[16];
                    while (::read(fd, sink, sizeof sink) > 0) {
                    }
                    if (!terminating) {
                        terminating = true;
                        killAt = std::chrono::steady_clock::now() + options.terminationGrace;
                        ::kill(-pid, SIGTERM);
                    }
                } else if (fd == exitFd.get()) {
                    exited = true;
                }
            }
            if (terminating && !killed && std::chrono::steady_clock::now() >= killAt) {
                killed = true;
                ::kill(-pid, SIGKILL);
            }
        }
        if (exited) {
            // The zombie still holds the group id: anything the cancelled child left behind goes too.
            if (terminating) ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            // What is still buffered; a pipe held open by something the child left running is not waited for.
            if (output.read) drain(output.read.get(), result.standardOutput);
            if (errorOutput.read) drain(errorOutput.read.get(), result.standardError);
            break;
        }
    }
    result.exitStatus = statusOf(waitStatus);
    return result;
}

}  // namespace sorvano
