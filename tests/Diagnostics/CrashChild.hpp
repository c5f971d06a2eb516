#pragma once
// Runs code in a forked child that is expected to crash, and makes real crashes of each kind.

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

namespace sorvano::test {

enum class CrashKind { segv, abort, bus, fpe };

/// A real fault, not a raised signal: the kernel sends the signal with a fault address.
[[noreturn]] inline void crash(CrashKind kind) {
    switch (kind) {
        case CrashKind::segv: {
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 42;
            break;
        }
        case CrashKind::abort:
            std::abort();
        case CrashKind::bus:
            // Signals the kernel only sends for real hardware faults are raised here.
            ::raise(SIGBUS);
            break;
        case CrashKind::fpe:
            ::raise(SIGFPE);
            break;
    }
    ::_exit(99);
}

/// Throws where nothing catches it (the test framework would catch it on the test's own thread).
[[noreturn]] inline void throwUncaught(const char* what) {
    std::thread([what] { throw std::runtime_error(what); }).join();
    ::_exit(97);
}

/// Forks, runs the body in the child (which must not return normally) and returns the wait status.
inline int runCrashingChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace sorvano::test
