#include "AccessibilityBus.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace sorvano::test {
namespace {

const char* launcherPath() {
    for (const char* path : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& display) {
    ::chmod(dir_.path().c_str(), 0700);
    if (!startDaemon()) return;
    if (!startLauncher(display)) return;
    ready_ = true;
}

AccessibilityBus::~AccessibilityBus() {
    stopProcess(launcher_);
    stopProcess(daemon_);
}

bool AccessibilityBus::required() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

EnvironmentOverrides AccessibilityBus::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_RUNTIME_DIR", dir_.path().string()}};
}

void AccessibilityBus::useForThisProcess() const {
    for (const auto& [key, value] : environment()) ::setenv(key.c_str(), value.c_str(), 1);
}

bool AccessibilityBus::startDaemon() {
    if (!onPath("dbus-daemon") || !onPath("dbus-send")) {
        reason_ = "dbus-daemon and dbus-send are needed (Debian packages dbus-daemon, dbus-bin)";
        return false;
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
        return false;
    }
    daemon_ = spawnProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                            "--print-address=3"},
                           {}, dir_ / "dbus.log", fds[1]);
    ::close(fds[1]);
    if (daemon_ < 0) {
        ::close(fds[0]);
        reason_ = "could not start dbus-daemon";
        return false;
    }
    // The daemon prints its address once it accepts connections.
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (address_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&pfd, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            address_.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (auto newline = address_.find('\n'); newline != std::string::npos) address_.resize(newline);
    if (address_.empty()) {
        reason_ = "dbus-daemon reported no address: " + fileTail(dir_ / "dbus.log");
        return false;
    }
    return true;
}

bool AccessibilityBus::startLauncher(const std::string& display) {
    const char* launcher = launcherPath();
    if (!launcher) {
        reason_ = "at-spi-bus-launcher is needed (Debian package at-spi2-core)";
        return false;
    }
    EnvironmentOverrides env = environment();
    if (!display.empty()) env.emplace_back("DISPLAY", display);
    launcher_ = spawnProcess({launcher, "--launch-immediately"}, env, dir_ / "launcher.log");
    if (launcher_ < 0) {
        reason_ = "could not start the accessibility bus launcher";
        return false;
    }
    // Switching accessibility on succeeds once the launcher has taken its name; without activation
    // on this bus, nothing else can answer in its place.
    const std::vector<std::string> enable{"dbus-send",
                                          "--session",
                                          "--print-reply",
                                          "--dest=org.a11y.Bus",
                                          "/org/a11y/bus",
                                          "org.freedesktop.DBus.Properties.Set",
                                          "string:org.a11y.Status",
                                          "string:IsEnabled",
                                          "variant:boolean:true"};
    for (int attempt = 0; attempt < 400; ++attempt) {
        pid_t send = spawnProcess(enable, env, dir_ / "dbus-send.log");
        if (send > 0 && waitForExit(send) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    reason_ = "the accessibility bus did not come up: " + fileTail(dir_ / "launcher.log");
    return false;
}

}  // namespace sorvano::test
