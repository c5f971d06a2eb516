#include "AccessibilityBus.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Progress.hpp"

namespace sorvano::test {
namespace {

const char* launcherPath() {
    for (const char* path : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

// How long an application starting may show no progress before it is given up on.
constexpr auto stallLimit = std::chrono::seconds(30);
constexpr int callTimeoutMs = 5000;

/// A private connection to one bus for the few calls the tests make themselves.
class BusConnection {
public:
    explicit BusConnection(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ && !dbus_bus_register(connection_, &error)) close();
        if (connection_) dbus_connection_set_exit_on_disconnect(connection_, false);
        dbus_error_free(&error);
    }
    ~BusConnection() { close(); }
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    explicit operator bool() const { return connection_ != nullptr; }

    /// Sends `message` (taken over) and returns the method's reply, or null.
    DBusMessage* call(DBusMessage* message) {
        if (!connection_ || !message) {
            if (message) dbus_message_unref(message);
            return nullptr;
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, callTimeoutMs, &error);
        dbus_message_unref(message);
        dbus_error_free(&error);
        if (reply && dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            dbus_message_unref(reply);
            return nullptr;
        }
        return reply;
    }

private:
    void close() {
        if (!connection_) return;
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }

    DBusConnection* connection_ = nullptr;
};

std::optional<std::string> accessibilityBusAddress(BusConnection& session) {
    DBusMessage* reply =
        session.call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    std::optional<std::string> result;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address && *address)
        result = address;
    dbus_message_unref(reply);
    return result;
}

/// The bus names of the applications registered on the accessibility bus's desktop.
std::vector<std::string> registeredApplications(BusConnection& bus) {
    std::vector<std::string> names;
    DBusMessage* reply = bus.call(dbus_message_new_method_call(
        "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible", "GetChildren"));
    if (!reply) return names;
    DBusMessageIter array;
    if (dbus_message_iter_init(reply, &array) && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_ARRAY) {
        DBusMessageIter entry;
        for (dbus_message_iter_recurse(&array, &entry); dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&entry)) {
            DBusMessageIter field;
            dbus_message_iter_recurse(&entry, &field);
            if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) continue;
            const char* name = nullptr;
            dbus_message_iter_get_basic(&field, &name);
            if (name) names.emplace_back(name);
        }
    }
    dbus_message_unref(reply);
    return names;
}

std::optional<pid_t> processOf(BusConnection& bus, const std::string& name) {
    DBusMessage* message = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    const char* text = name.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusMessage* reply = bus.call(message);
    if (!reply) return std::nullopt;
    dbus_uint32_t pid = 0;
    std::optional<pid_t> result;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID))
        result = static_cast<pid_t>(pid);
    dbus_message_unref(reply);
    return result;
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& display) { start(fs::path(), display); }

AccessibilityBus::AccessibilityBus(ServingThisProcess, const std::string& display) {
    const fs::path socket = sessionBusSocketOfThisProcess();
    if (socket.empty())
        reason_ = "DBUS_SESSION_BUS_ADDRESS names no socket of this program's own (the Qt test main sets one)";
    else
        start(socket, display);
}

void AccessibilityBus::start(const fs::path& sessionSocket, const std::string& display) {
    ::chmod(dir_.path().c_str(), 0700);
    session_ = std::make_unique<SessionBus>(sessionSocket);
    if (!session_->available()) {
        reason_ = session_->unavailableReason();
        return;
    }
    address_ = session_->address();
    if (!onPath("dbus-send")) {
        reason_ = "dbus-send is needed (Debian package dbus-bin)";
        return;
    }
    if (!startLauncher(display)) return;
    ready_ = true;
}

AccessibilityBus::~AccessibilityBus() { stopProcess(launcher_); }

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

std::string AccessibilityBus::busAddress() const {
    if (!ready_) return {};
    BusConnection session(address_);
    return (session ? accessibilityBusAddress(session) : std::nullopt).value_or("");
}

bool AccessibilityBus::waitForApplication(pid_t pid) const {
    if (!ready_ || pid <= 0) return false;
    const std::string address = busAddress();
    if (address.empty()) return false;
    BusConnection bus(address);
    if (!bus) return false;
    const auto registered = [&] {
        for (const std::string& name : registeredApplications(bus))
            if (processOf(bus, name) == pid) return true;
        return false;
    };
    return waitWhileProgressing(registered, Progress().process(pid), {.stall = stallLimit});
}

bool AccessibilityBus::startLauncher(const std::string& display) {
    const char* launcher = launcherPath();
    if (!launcher) {
        reason_ = "at-spi-bus-launcher is needed (Debian package at-spi2-core)";
        return false;
    }
    EnvironmentOverrides env = environment();
    if (!display.empty()) env.emplace_back("DISPLAY", display);
    env.emplace_back("GSETTINGS_BACKEND", "memory");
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
    const auto enabled = [&] {
        pid_t send = spawnProcess(enable, env, dir_ / "dbus-send.log");
        return send > 0 && waitForExit(send) == 0;
    };
    if (waitWhileProgressing(enabled, Progress().process(launcher_).file(dir_ / "launcher.log"))) return true;
    reason_ = "the accessibility bus did not come up: " + fileTail(dir_ / "launcher.log");
    return false;
}

}  // namespace sorvano::test
