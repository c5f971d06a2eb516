#pragma once
// A running process held, by ptrace, at the moment its main thread writes to a descriptor, until
// released: what it did before has happened (its other threads go on), what the write tells nobody
// has heard yet. It stands for a process the machine's load holds up at the worst moment.

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace sorvano::test {

class HeldAtWrite {
public:
    /// Follows the main thread of `pid`, a child of this process or not, from now on; `traced` is
    /// false where this process may not trace it.
    HeldAtWrite(pid_t pid, int fd) : pid_(pid), fd_(fd) {
        traced_ = ::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) == 0;
        if (!traced_) return;
        // Stopped first, then led from one system call to the next.
        ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
        if (next(false)) resume(0);
    }
    ~HeldAtWrite() { release(); }
    HeldAtWrite(const HeldAtWrite&) = delete;
    HeldAtWrite& operator=(const HeldAtWrite&) = delete;

    bool traced() const { return traced_; }

    /// One step towards the write, without waiting: true once the thread is held there. Each system
    /// call on the way is let through.
    bool reached() {
        if (held_ || !traced_) return held_;
        while (next(true)) {
            __ptrace_syscall_info info{};
            const bool writes =
                stopSignal_ == (SIGTRAP | 0x80) &&
                ::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_write && info.entry.args[0] == uint64_t(fd_);
            if (writes) return held_ = true;
            // A signal that stopped it is delivered as it goes on; a system call's stop passes nothing.
            const bool signalled = stopSignal_ != (SIGTRAP | 0x80) && (status_ >> 16) == 0;
            if (!resume(signalled ? stopSignal_ : 0)) return false;
        }
        return false;
    }

    /// The thread makes its write and goes on as if never followed.
    void release() {
        if (!traced_) return;
        traced_ = false;
        if (!held_ && !stopped_) {
            // Running: stopped first, as only a stopped thread can be let go.
            ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
            if (!next(false)) return;
        }
        ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }

private:
    /// The thread's next stop, waited for or not; false when there is none (yet) or it has ended.
    bool next(bool nowait) {
        int status = 0;
        pid_t got = -1;
        do got = ::waitpid(pid_, &status, __WALL | (nowait ? WNOHANG : 0));
        while (got < 0 && errno == EINTR);
        if (got != pid_ || !WIFSTOPPED(status)) return false;
        status_ = status;
        stopSignal_ = WSTOPSIG(status);
        stopped_ = true;
        return true;
    }
    bool resume(int signal) {
        stopped_ = false;
        return ::ptrace(PTRACE_SYSCALL, pid_, nullptr, signal) == 0;
    }

    pid_t pid_;
    int fd_;
    bool traced_ = false;
    bool stopped_ = false;
    bool held_ = false;
    int status_ = 0;
    int stopSignal_ = 0;
};

}  // namespace sorvano::test
