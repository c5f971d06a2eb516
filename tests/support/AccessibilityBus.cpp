/*
 * Sets up a private session bus and the at-spi bus launcher for tests, then queries the
 * accessibility bus over libdbus. Construction runs `start`, which creates the session bus, checks
 * that dbus-send exists and starts the launcher, setting `ready_` only when every step succeeds
 * and leaving the cause in `reason_` otherwise. Each query opens fresh private connections. It
 * first asks the session bus for the accessibility bus's address, then finds the application's bus
 * name on that bus by comparing each registered application's pid. It then sends Collection,
 * Properties, Text or State calls to that name.
 */
#include "AccessibilityBus.hpp"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Progress.hpp"

namespace sorvano::test {
namespace {

// Returns the first of the two fixed locations this process may execute, or null when neither
// exists; `startLauncher` reports null as the package being absent.
const char* launcherPath() {
    for (const char* path : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

// How long an application starting may show no progress before it is given up on.
constexpr auto stallLimit = std::chrono::seconds(30);
// Default limit for each blocking call; `matches` passes a longer one of its own.
constexpr int callTimeoutMs = 5000;

/// A private connection to one bus for the few calls the tests make themselves.
class BusConnection {
public:
    // The connection must be registered with the bus before its calls can be addressed, so a
    // failed registration closes it and `operator bool` then reports false. A later disconnect is
    // explicitly kept from ending the test process.
    explicit BusConnection(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ && !dbus_bus_register(connection_, &error)) close();
        if (connection_) dbus_connection_set_exit_on_disconnect(connection_, false);
        // The error is freed whether or not it was set; its text is dropped, so callers only see
        // failure through `operator bool`.
        dbus_error_free(&error);
    }
    ~BusConnection() { close(); }
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    explicit operator bool() const { return connection_ != nullptr; }

    /// Sends `message` (taken over) and returns the method's reply, or null.
    DBusMessage* call(DBusMessage* message, int timeoutMs = callTimeoutMs) {
        // The message is released on every path, including a dead connection, so callers can pass
        // a fresh `dbus_message_new_method_call` result straight in.
        if (!connection_ || !message) {
            if (message) dbus_message_unref(message);
            return nullptr;
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, timeoutMs, &error);
        dbus_message_unref(message);
        dbus_error_free(&error);
        // Any reply that is not a method return is dropped, so callers see null for timeouts,
        // errors and failures alike.
        if (reply && dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            dbus_message_unref(reply);
            return nullptr;
        }
        return reply;
    }

private:
    // A private connection is closed before its last reference is dropped. Resetting to null makes
    // a second call, such as the destructor after a failed registration, do nothing.
    void close() {
        if (!connection_) return;
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }

    DBusConnection* connection_ = nullptr;
};

// Asks `org.a11y.Bus` on the session bus, the name the launcher takes, for the accessibility bus's
// address; nullopt when nothing answers or the address is empty.
std::optional<std::string> accessibilityBusAddress(BusConnection& session) {
    DBusMessage* reply =
        session.call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    std::optional<std::string> result;
    // With no error object, a reply of the wrong shape only makes this test false.
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address && *address)
        result = address;
    dbus_message_unref(reply);
    return result;
}

/// The elements of a reply's array of references (bus name, path): their names (`part` 0) or their
/// paths (1). Takes the reply over.
std::vector<std::string> referenceParts(DBusMessage* reply, int part) {
    std::vector<std::string> parts;
    if (!reply) return parts;
    const int type = part == 0 ? DBUS_TYPE_STRING : DBUS_TYPE_OBJECT_PATH;
    DBusMessageIter array;
    // Reading stops at the first entry that is not a struct. An entry whose chosen field has the
    // wrong type is skipped rather than ending the list.
    if (dbus_message_iter_init(reply, &array) && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_ARRAY) {
        DBusMessageIter entry;
        for (dbus_message_iter_recurse(&array, &entry); dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&entry)) {
            DBusMessageIter field;
            dbus_message_iter_recurse(&entry, &field);
            // For `part` 1 this steps over the bus name to reach the object path.
            for (int skipped = 0; skipped < part; ++skipped) dbus_message_iter_next(&field);
            if (dbus_message_iter_get_arg_type(&field) != type) continue;
            const char* value = nullptr;
            dbus_message_iter_get_basic(&field, &value);
            if (value) parts.emplace_back(value);
        }
    }
    dbus_message_unref(reply);
    return parts;
}

/// The bus names of the applications registered on the accessibility bus's desktop.
std::vector<std::string> registeredApplications(BusConnection& bus) {
    // The registry root's children are one reference per application; part 0 keeps their bus
    // names.
    return referenceParts(bus.call(dbus_message_new_method_call(
                              "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                              "GetChildren")),
                          0);
}

// Asks the bus daemon itself which process owns `name`; nullopt when the name has gone or the
// reply holds no uint32.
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

/// The bus name of process `pid`'s application on the accessibility bus's desktop; empty when none.
std::string applicationName(BusConnection& bus, pid_t pid) {
    // This costs one pid call per registered application, so its time grows with the desktop's
    // applications; the first match wins.
    for (const std::string& name : registeredApplications(bus))
        if (processOf(bus, name) == pid) return name;
    return {};
}

/// Appends an array of int32 to `iter`.
void appendInts(DBusMessageIter& iter, const std::vector<dbus_int32_t>& values) {
    DBusMessageIter array;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "i", &array);
    for (dbus_int32_t value : values) dbus_message_iter_append_basic(&array, DBUS_TYPE_INT32, &value);
    dbus_message_iter_close_container(&iter, &array);
}

/// The bit set of the collection interface's match rules.
std::vector<dbus_int32_t> bits(const std::vector<int>& numbers, size_t words) {
    // Number n sets bit n % 32 of word n / 32; for example, 37 sets bit 5 of word 1. Every number
    // must be below 32 × `words`.
    std::vector<dbus_int32_t> set(words, 0);
    for (const int number : numbers)
        set[static_cast<size_t>(number) / 32] |= static_cast<dbus_int32_t>(1u << (static_cast<unsigned>(number) % 32));
    return set;
}

/// The application's elements in all of `states` and of any of `roles` (none: any), in the tree's
/// order, at most `count` (0: all), found by the application itself.
std::vector<std::string> matches(BusConnection& bus, const std::string& name, const std::vector<int>& roles,
                                 const std::vector<int>& states, int count) {
    // The match rule's fields go in a fixed order: states and their match type, an attribute
    // dictionary and its type, roles and their type, interfaces and their type, and the invert
    // flag. Sort order, count and the traverse flag follow the rule.
    DBusMessage* message = dbus_message_new_method_call(name.c_str(), "/org/a11y/atspi/accessible/root",
                                                        "org.a11y.atspi.Collection", "GetMatches");
    DBusMessageIter iter, rule, empty;
    dbus_message_iter_init_append(message, &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &rule);
    const dbus_int32_t all = ATSPI_Collection_MATCH_ALL, any = ATSPI_Collection_MATCH_ANY;
    // Two words hold the state set and four hold the role set.
    appendInts(rule, bits(states, 2));
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all);
    // The attribute dictionary is left empty, and MATCH_ALL over nothing lets every element pass
    // it.
    dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "{ss}", &empty);
    dbus_message_iter_close_container(&rule, &empty);
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all);
    appendInts(rule, bits(roles, 4));
    // With no roles, MATCH_ALL over an all-zero set accepts any role. Otherwise MATCH_ANY needs
    // one of the listed roles.
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, roles.empty() ? &all : &any);
    dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "s", &empty);
    dbus_message_iter_close_container(&rule, &empty);
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all);
    const dbus_bool_t no = FALSE, yes = TRUE;
    // False keeps the rule's sense as written instead of inverting it.
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &no);
    dbus_message_iter_close_container(&iter, &rule);
    const dbus_uint32_t canonical = ATSPI_Collection_SORT_ORDER_CANONICAL;
    const dbus_int32_t most = count;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &canonical);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &most);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_BOOLEAN, &yes);
    // A search of a browser's every tab, long pages among them, takes a busy machine's browser a while.
    return referenceParts(bus.call(message, 60000), 1);
}

/// Whether the element is busy (a document still loading); none when it does not say.
std::optional<bool> busy(BusConnection& bus, const std::string& name, const std::string& path) {
    // GetState answers with an array of uint32 words. Only the first is read, and
    // `ATSPI_STATE_BUSY` names the bit checked in it.
    DBusMessage* reply = bus.call(
        dbus_message_new_method_call(name.c_str(), path.c_str(), "org.a11y.atspi.Accessible", "GetState"));
    if (!reply) return std::nullopt;
    std::optional<bool> result;
    DBusMessageIter array;
    if (dbus_message_iter_init(reply, &array) && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_ARRAY) {
        DBusMessageIter words;
        dbus_message_iter_recurse(&array, &words);
        if (dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32) {
            dbus_uint32_t first = 0;
            dbus_message_iter_get_basic(&words, &first);
            result = (first >> ATSPI_STATE_BUSY & 1) != 0;
        }
    }
    dbus_message_unref(reply);
    return result;
}

/// A string the element's method (taking `arguments` of int32) or property returns; none when it does not.
std::optional<std::string> stringReply(DBusMessage* reply) {
    // Accepts both a bare string (a method such as GetText) and one boxed in a variant
    // (Properties.Get); takes the reply over, and a null string becomes empty.
    if (!reply) return std::nullopt;
    std::optional<std::string> result;
    DBusMessageIter iter;
    if (dbus_message_iter_init(reply, &iter)) {
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            DBusMessageIter boxed;
            dbus_message_iter_recurse(&iter, &boxed);
            iter = boxed;
        }
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&iter, &text);
            result = text ? text : "";
        }
    }
    dbus_message_unref(reply);
    return result;
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& display) { start(fs::path(), display); }

// Reuses this process's own session bus socket. When there is none, `start` is not run, so
// `ready_` stays false and `reason_` says why.
AccessibilityBus::AccessibilityBus(ServingThisProcess, const std::string& display) {
    const fs::path socket = sessionBusSocketOfThisProcess();
    if (socket.empty())
        reason_ = "DBUS_SESSION_BUS_ADDRESS names no socket of this program's own (the Qt test main sets one)";
    else
        start(socket, display);
}

void AccessibilityBus::start(const fs::path& sessionSocket, const std::string& display) {
    ::chmod(dir_.path().c_str(), 0700);
    // The session bus comes first because `address_` feeds `environment()`, which the launcher and
    // dbus-send inherit.
    session_ = std::make_unique<SessionBus>(sessionSocket);
    if (!session_->available()) {
        reason_ = session_->unavailableReason();
        return;
    }
    address_ = session_->address();
    // Checked before launching, since `startLauncher` relies on dbus-send to switch accessibility
    // on.
    if (!onPath("dbus-send")) {
        reason_ = "dbus-send is needed (Debian package dbus-bin)";
        return;
    }
    if (!startLauncher(display)) return;
    // Reached only after every step; each early return leaves `ready_` false with `reason_` set.
    ready_ = true;
}

AccessibilityBus::~AccessibilityBus() { stopProcess(launcher_); }

// True only when CI is exactly "true"; any other value, or none, means not required.
bool AccessibilityBus::required() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

EnvironmentOverrides AccessibilityBus::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_RUNTIME_DIR", dir_.path().string()}};
}

// Overwrites both variables so D-Bus clients started later in this process use the private buses.
void AccessibilityBus::useForThisProcess() const {
    for (const auto& [key, value] : environment()) ::setenv(key.c_str(), value.c_str(), 1);
}

// The address is asked afresh on a new connection each time; empty when not ready or when the
// launcher does not answer.
std::string AccessibilityBus::busAddress() const {
    if (!ready_) return {};
    BusConnection session(address_);
    return (session ? accessibilityBusAddress(session) : std::nullopt).value_or("");
}

// Polls until some application registered on the accessibility bus belongs to `pid`. Polling ends
// when the process shows no progress for `stallLimit`.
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

// Each match costs three more calls (Name, GetText, GetState); an unreachable bus or unknown
// application gives an empty list.
std::vector<AccessibilityBus::Found> AccessibilityBus::find(pid_t pid, const std::vector<int>& roles,
                                                             const std::vector<int>& states, int count) const {
    std::vector<Found> found;
    const std::string address = busAddress();
    if (address.empty()) return found;
    BusConnection bus(address);
    const std::string name = bus ? applicationName(bus, pid) : std::string();
    if (name.empty()) return found;
    for (const std::string& path : matches(bus, name, roles, states, count)) {
        Found element{path};
        DBusMessage* get = dbus_message_new_method_call(name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get");
        const char* interface = "org.a11y.atspi.Accessible";
        const char* property = "Name";
        dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        element.name = stringReply(bus.call(get)).value_or("");
        DBusMessage* text = dbus_message_new_method_call(name.c_str(), path.c_str(), "org.a11y.atspi.Text", "GetText");
        // Start 0 and end -1 ask for the whole text.
        const dbus_int32_t start = 0, end = -1;
        dbus_message_append_args(text, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
        // Stays nullopt for elements whose GetText call brings no string reply, such as those
        // without the Text interface.
        element.text = stringReply(bus.call(text));
        // An unknown state counts as busy, so a caller waiting for loading to finish does not take
        // silence as done.
        element.busy = busy(bus, name, path).value_or(true);
        found.push_back(std::move(element));
    }
    return found;
}

// Reads the Accessible ChildCount property, which arrives boxed in a variant; nullopt when any
// step fails or the value is not an int32.
std::optional<int> AccessibilityBus::childCount(pid_t pid, const std::string& path) const {
    const std::string address = busAddress();
    if (address.empty()) return std::nullopt;
    BusConnection bus(address);
    const std::string name = bus ? applicationName(bus, pid) : std::string();
    if (name.empty()) return std::nullopt;
    DBusMessage* get = dbus_message_new_method_call(name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get");
    const char* interface = "org.a11y.atspi.Accessible";
    const char* property = "ChildCount";
    dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusMessage* reply = bus.call(get);
    if (!reply) return std::nullopt;
    std::optional<int> count;
    DBusMessageIter iter, boxed;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&iter, &boxed);
        if (dbus_message_iter_get_arg_type(&boxed) == DBUS_TYPE_INT32) {
            dbus_int32_t value = 0;
            dbus_message_iter_get_basic(&boxed, &value);
            count = value;
        }
    }
    dbus_message_unref(reply);
    return count;
}

bool AccessibilityBus::startLauncher(const std::string& display) {
    const char* launcher = launcherPath();
    if (!launcher) {
        reason_ = "at-spi-bus-launcher is needed (Debian package at-spi2-core)";
        return false;
    }
    EnvironmentOverrides env = environment();
    // DISPLAY is passed only when given, and settings go to an in-memory backend.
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
    // Each attempt spawns a new dbus-send and counts as success only when it exits with 0.
    const auto enabled = [&] {
        pid_t send = spawnProcess(enable, env, dir_ / "dbus-send.log");
        return send > 0 && waitForExit(send) == 0;
    };
    // Attempts repeat while the launcher process or its log shows progress. On a stall, the log's
    // tail becomes the reason.
    if (waitWhileProgressing(enabled, Progress().process(launcher_).file(dir_ / "launcher.log"))) return true;
    reason_ = "the accessibility bus did not come up: " + fileTail(dir_ / "launcher.log");
    return false;
}

}  // namespace sorvano::test
