#include "Desktop/InputMethods/InputMethods.hpp"

#include <X11/Xatom.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <vector>

#include "Desktop/BoundedBus.hpp"
#include "Desktop/InputMethods/FcitxCompositions.hpp"
#include "Desktop/InputMethods/IbusCompositions.hpp"
#include "Desktop/Accessibility/OpenMenus.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

namespace sorvano {
namespace {

using Deadline = BoundedBus::Deadline;

/// What one framework said.
struct Answer {
    /// It runs for the display.
    bool present = false;
    /// What may take the keys; none when it hands them on as they are.
    std::optional<std::string> taker;
    /// It answered in time.
    bool answered = false;
};

std::string firstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trimWhitespace(line);
}

/// The machine's id as ibus names its address files by it.
std::string machineId() {
    for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"})
        if (auto id = firstLine(file); !id.empty()) return id;
    return "machine-id";
}

/// Where a client of `display` finds ibus-daemon: IBUS_ADDRESS, else the address file the daemon
/// wrote for the display, as long as the daemon that wrote it lives.
std::optional<std::string> ibusAddress(const EnvironmentMap& environment, const std::string& display) {
    if (auto address = environmentValue(environment, "IBUS_ADDRESS"); address && !address->empty()) return address;
    std::string file;
    if (auto named = environmentValue(environment, "IBUS_ADDRESS_FILE"); named && !named->empty()) {
        file = *named;
    } else {
        std::string config;
        if (auto home = environmentValue(environment, "XDG_CONFIG_HOME"); home && !home->empty()) config = *home;
        else if (auto user = environmentValue(environment, "HOME"); user && !user->empty()) config = *user + "/.config";
        else return std::nullopt;
        // "host:number.screen"; a local display has no host.
        const size_t colon = display.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        const std::string host = colon == 0 ? "unix" : display.substr(0, colon);
        const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
        file = config + "/ibus/bus/" + machineId() + "-" + host + "-" + number;
    }
    std::ifstream in(file);
    std::optional<std::string> address;
    int64_t pid = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("IBUS_ADDRESS=", 0) == 0) address = line.substr(13);
        else if (line.rfind("IBUS_DAEMON_PID=", 0) == 0)
            pid = parseDecimalInteger(trimWhitespace(line.substr(16))).value_or(0);
    }
    // A daemon that ended left its file behind; its clients give up on it too.
    // Only a process's own id is asked after: another number would name a group, or every process.
    if (!address || address->empty() || pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return std::nullopt;
    return address;
}

std::string stringOf(GVariant* value) {
    return value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
}

/// fcitx5 on `bus`: active, it runs its input method over every key. A bus that cannot say whether
/// fcitx5 is on it keeps it from windows as well.
Answer askFcitx(BoundedBus& bus, Deadline deadline) {
    if (bus.hasOwner("org.fcitx.Fcitx5", deadline) != true) return {};
    const auto ask = [&](const char* method) {
        return bus.call("org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1", method, nullptr, deadline);
    };
    const auto state = ask("State");
    if (!state.value || !g_variant_is_of_type(state.value, G_VARIANT_TYPE("(i)")))
        return {true, "fcitx5, which did not answer"};
    gint32 active = 0;
    g_variant_get(state.value, "(i)", &active);
    // 0: no input context has the focus, 1: inactive (the group's first, plain layout), 2: active.
    if (active != 2) return {true, std::nullopt};
    const auto method = ask("CurrentInputMethod");
    GVariant* name = method.value && g_variant_n_children(method.value) == 1
                         ? g_variant_get_child_value(method.value, 0)
                         : nullptr;
    const std::string which = stringOf(name);
    if (name) g_variant_unref(name);
    return {true, "fcitx5's input method " + (which.empty() ? std::string("(unnamed)") : which)};
}

/// The engine name in ibus's description of its global engine ("xkb:us::eng", "pinyin").
std::string engineName(GVariant* reply) {
    GVariant* value = g_variant_ref(reply);
    // The property's variant holds the description, itself a variant, in a tuple.
    while (g_variant_is_container(value) && g_variant_n_children(value) == 1) {
        GVariant* inner = g_variant_get_child_value(value, 0);
        g_variant_unref(value);
        value = inner;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
            inner = g_variant_get_variant(value);
            g_variant_unref(value);
            value = inner;
        }
    }
    std::string name;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(value) > 2) {
        GVariant* kind = g_variant_get_child_value(value, 0);
        GVariant* field = g_variant_get_child_value(value, 2);
        if (stringOf(kind) == "IBusEngineDesc") name = stringOf(field);
        g_variant_unref(kind);
        g_variant_unref(field);
    }
    g_variant_unref(value);
    return name;
}

/// ibus-daemon at `address`: only a keyboard-layout engine hands keys on. `fcitx` gets fcitx5's
/// answer when fcitx5 serves the address in ibus's place.
Answer askIbus(const std::string& address, Deadline deadline, Answer& fcitx) {
    BoundedBus bus(address, deadline);
    if (bus.nobodyThere()) return {};
    if (!bus.connected()) return {true, "ibus, which did not answer"};
    const auto engine = bus.call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties",
                                 "Get", g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"), deadline);
    if (engine.value) {
        const std::string name = engineName(engine.value);
        if (name.rfind("xkb:", 0) == 0) return {true, std::nullopt, true};
        return {true, "ibus's engine " + (name.empty() ? std::string("(unnamed)") : name), true};
    }
    if (engine.errorName == "org.freedesktop.DBus.Error.UnknownProperty" ||
        engine.errorName == "org.freedesktop.DBus.Error.UnknownInterface") {
        if (Answer answer = askFcitx(bus, deadline); answer.present) {
            fcitx = answer;
            return {};
        }
    }
    // No engine named (none set yet, or a server we do not know): what it does with keys is unknown.
    if (engine.unanswered) return {true, "ibus, which did not answer"};
    return {true, "ibus, which named no engine", true};
}

/// The XIM servers on the display that some client holds, by name ("@server=ibus").
std::vector<std::string> ximServers(Display* display) {
    std::vector<std::string> names;
    for (const unsigned long server :
         x11::cardinalListProperty(display, DefaultRootWindow(display), x11::atom(display, "XIM_SERVERS"), XA_ATOM)) {
        // The list keeps servers that ended; a live one owns its selection.
        if (XGetSelectionOwner(display, server) == None) continue;
        if (char* name = XGetAtomName(display, server)) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    x11::takeErrors(display);
    return names;
}

}  // namespace

InputMethods::InputMethods(std::string displayName, EnvironmentMap environment)
    : displayName_(std::move(displayName)),
      environment_(std::move(environment)),
      ibusCompositions_(ibusTeller()),
      fcitxCompositions_(fcitxTeller()) {
    if (displayName_.empty()) displayName_ = environmentValue(environment_, "DISPLAY").value_or("");
    // A composition told of before the following began stays unknown: the sooner, the fewer.
    following_ = std::thread([this] {
        ibusCompositions_.follow(ibusAddress(environment_, displayName_),
                                 std::chrono::steady_clock::now() + answerLimit);
        fcitxCompositions_.follow(sessionBusAddress(environment_), std::chrono::steady_clock::now() + answerLimit);
    });
}

InputMethods::~InputMethods() {
    following_.join();
    x11::closeDisplay(display_);
}

std::optional<std::string> InputMethods::keyTaker() {
    std::lock_guard lock(mutex_);
    const auto deadline = [] { return std::chrono::steady_clock::now() + answerLimit; };
    Answer fcitx;
    Answer ibus;
    const auto address = ibusAddress(environment_, displayName_);
    if (address) ibus = askIbus(*address, deadline(), fcitx);
    // A daemon restarted since is followed anew; one that did not answer is not waited for twice.
    ibusCompositions_.follow(ibus.answered ? address : std::nullopt, deadline());
    if (ibus.taker) return ibus.taker;
    if (fcitx.taker) return fcitx.taker;
    if (!fcitx.present) {
        if (const auto address = sessionBusAddress(environment_)) {
            const auto by = deadline();
            BoundedBus session(*address, by);
            if (session.connected()) fcitx = askFcitx(session, by);
            fcitxCompositions_.follow(session.connected() && session.unansweredCalls() == 0 ? address : std::nullopt,
                                      deadline());
            if (fcitx.taker) return fcitx.taker;
        }
    }
    if (!display_) display_ = x11::openDisplay(displayName_);
    if (!display_) return std::nullopt;
    for (const std::string& server : ximServers(display_)) {
        // The frameworks that answered spoke for their own XIM servers.
        if (ibus.present && server == "@server=ibus") continue;
        if (fcitx.present && server == "@server=fcitx") continue;
        return "the XIM server " + server;
    }
    return std::nullopt;
}

bool InputMethods::compositionHeld() {
    const auto ibus = ibusCompositions_.focusedHolds(std::chrono::steady_clock::now() + focusAnswerLimit);
    const auto fcitx = fcitxCompositions_.focusedHolds(std::chrono::steady_clock::now() + focusAnswerLimit);
    std::lock_guard lock(mutex_);
    if (!display_) display_ = x11::openDisplay(displayName_);
    const auto windows = display_ ? x11::compositionWindows(display_) : x11::CompositionWindows{};
    if (display_) x11::takeErrors(display_);
    return ibus.value_or(windows.ibus) || fcitx.value_or(windows.fcitx);
}

bool InputMethods::compositionEndedSince(std::chrono::steady_clock::time_point since) {
    const auto ibus = ibusCompositions_.focusedLostSince(since, std::chrono::steady_clock::now() + focusAnswerLimit);
    const auto fcitx = fcitxCompositions_.focusedLostSince(since, std::chrono::steady_clock::now() + focusAnswerLimit);
    return ibus.value_or(false) || fcitx.value_or(false);
}

}  // namespace sorvano
