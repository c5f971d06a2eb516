/*
 * Starts a dbus-daemon of its own from a config file written into the temporary folder, reads the
 * address it prints through a pipe handed to it as descriptor 3, and keeps its pid so that the
 * destructor can stop it; stall() and resume() freeze and thaw it with signals. A failure at any
 * step leaves the address empty and sets the reason that available() and unavailableReason()
 * report.
 */
#include "SessionBus.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "Progress.hpp"
#include "Spawn.hpp"

namespace sorvano::test {

SessionBus::SessionBus(const fs::path& socket) {
    if (!onPath("dbus-daemon")) {
        reason_ = "dbus-daemon is needed (Debian package dbus-daemon)";
        return;
    }
    std::error_code ignored;
    if (!socket.empty()) fs::remove(socket, ignored);  // the daemon would not listen beside a stale one
    const fs::path config = dir_ / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << (socket.empty() ? "unix:dir=" + dir_.path().string() : "unix:path=" + socket.string())
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // The write end becomes the daemon's descriptor 3, matching --print-address=3; it is closed
    // here right after the spawn, so a daemon that ends without printing gives end-of-file instead
    // of a read that never returns.
    int fds[2];
    if (::pipe(fds) != 0) {
        reason_ = "pipe failed";
        return;
    }
    daemon_ = spawnProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                            "--print-address=3"},
                           {}, dir_ / "dbus.log", fds[1]);
    ::close(fds[1]);
    if (daemon_ < 0) {
        ::close(fds[0]);
        reason_ = "could not start dbus-daemon";
        return;
    }
    // The daemon prints its address once it accepts connections.
    address_ = firstLineFrom(fds[0], daemon_);
    ::close(fds[0]);
    // An empty address is what makes available() false; the log's tail says why.
    if (address_.empty()) reason_ = "dbus-daemon reported no address: " + fileTail(dir_ / "dbus.log");
}

SessionBus::~SessionBus() {
    resume();  // a stopped daemon would sit out the grace of a polite stop
    stopProcess(daemon_);
}

// Guarded because daemon_ is -1 when the daemon never started, and kill(-1, SIGSTOP) would stop
// every process this one may signal.
void SessionBus::stall() {
    if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
}

void SessionBus::resume() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
}

}  // namespace sorvano::test
