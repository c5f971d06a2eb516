#pragma once
// When a library ends the process with exit() under the application (Qt does when the X server goes
// away, as at logout), static objects would be torn down while recognition still runs on its worker.
// This guard runs first instead: it keeps what it is told to keep (the history) and ends the process
// at once, leaving the workers where they are.

#include <functional>

namespace sorvano {

class UnexpectedExitGuard final {
public:
    /// `keep` runs on the thread that called exit(); it must not use the display. Exits with status 1.
    explicit UnexpectedExitGuard(std::function<void()> keep);
    /// Disarms: a normal end of main() runs the normal teardown.
    ~UnexpectedExitGuard();
    UnexpectedExitGuard(const UnexpectedExitGuard&) = delete;
    UnexpectedExitGuard& operator=(const UnexpectedExitGuard&) = delete;

    /// Exit handlers run in reverse order of registration, and libraries register the teardown of
    /// their lazily made state when they first use it (a model load, a first recognition): called
    /// after those, this places the guard ahead of them again.
    void rearm();
};

}  // namespace sorvano
