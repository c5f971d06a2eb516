#pragma once
// When a library ends the process with exit() under the application (Qt does when the X server goes
// away, as at logout), static objects would be torn down while recognition still runs on its worker.
// This guard runs first instead: it keeps what it is told to keep (the dictation in flight, the
// history) on the GUI thread and then ends the process at once. Qt announces the broken connection
// just before its exit(): the guard acts on that announcement, before anything has been torn down;
// its exit handler, ahead of the libraries' own, stays for an end that comes unannounced. A thread
// other than the GUI thread that ends the process hands the keeping to the GUI thread and goes no
// further.

#include <functional>

namespace sorvano {

class UnexpectedExitGuard final {
public:
    /// `keep` runs on the GUI thread, without its event loop; it must not use the display. Exits with
    /// status 1. Qt's messages still reach the message handler that was there before.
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
