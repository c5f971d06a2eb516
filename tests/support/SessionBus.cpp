#include "SessionBus.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "Spawn.hpp"

namespace sorvano::test {

SessionBus::SessionBus() {
    if (!onPath("dbus-daemon")) {
        reason_ = "dbus-daemon is needed (Debian package dbus-daemon)";
        return;
    }
    const fs::path config = dir_ / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.path().string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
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
    std::string printed;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&pfd, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            printed.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (auto newline = printed.find('\n'); newline != std::string::npos) address_ = printed.substr(0, newline);
    else reason_ = "dbus-daemon reported no address: " + fileTail(dir_ / "dbus.log");
}

SessionBus::~SessionBus() { stopProcess(daemon_); }

}  // namespace sorvano::test
