#pragma once
// A private D-Bus session bus for tests: a dbus-daemon of our own without service activation, so
// nothing starts behind a test's back and nothing meets the user's session. Stopped, always, when the
// object goes.

#include <sys/types.h>

#include <string>

#include "TestSupport.hpp"

namespace sorvano::test {

class SessionBus {
public:
    /// Listens in a folder of its own, or on `socket` when given (a place of this program's, where an
    /// earlier bus may have left its socket behind).
    explicit SessionBus(const fs::path& socket = {});
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool available() const { return !address_.empty(); }
    const std::string& unavailableReason() const { return reason_; }
    /// For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    /// Stops the daemon as a hung one stands (SIGSTOP): connections to it stay open, and nothing is
    /// answered until resume() (SIGCONT).
    void stall();
    void resume();

private:
    TempDir dir_;
    pid_t daemon_ = -1;
    std::string address_;
    std::string reason_;
};

}  // namespace sorvano::test
