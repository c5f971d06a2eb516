#include "Desktop/IbusCompositions.hpp"

#include <cstring>
#include <map>

#include "Desktop/BoundedBus.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

struct IbusCompositions::Told {
    /// A composition as ibus told of it.
    struct Preedit {
        /// Whether it holds text; none until told.
        std::optional<bool> text;
        bool visible = true;
        bool shown() const { return text.value_or(false) && visible; }
    };
    std::mutex mutex;
    /// By input context (its object path).
    std::map<std::string, Preedit> contexts;
    /// The input context the panel shows, and the composition it shows in its window.
    std::string panelContext;
    Preedit panel;
};

namespace {

constexpr const char* contextInterface = "org.freedesktop.IBus.InputContext";
constexpr const char* panelInterface = "org.freedesktop.IBus.Panel";

/// The messages followed: what tells of a composition and of a context's focus. Another program's
/// messages reach a connection only through rules that ask to eavesdrop; the committed text and the
/// keys themselves are not asked for.
constexpr const char* rules[] = {
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='UpdatePreeditText',eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='UpdatePreeditTextWithMode',eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='ShowPreeditText',eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='HidePreeditText',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusIn',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusOut',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.Service',member='Destroy',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.Panel',member='FocusIn',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.Panel',member='FocusOut',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.Panel',member='UpdatePreeditText',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.Panel',member='ShowPreeditText',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.Panel',member='HidePreeditText',eavesdrop='true'",
};

bool is(const char* value, const char* wanted) { return value && std::strcmp(value, wanted) == 0; }

/// The composition an UpdatePreeditText tells of: its text (an IBusText, serialised as
/// ("IBusText", attachments, text, attributes) in a variant), then the cursor, then whether it shows.
std::optional<IbusCompositions::Told::Preedit> preeditOf(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 3) return std::nullopt;
    GVariant* boxed = g_variant_get_child_value(body, 0);
    GVariant* visible = g_variant_get_child_value(body, 2);
    std::optional<IbusCompositions::Told::Preedit> preedit;
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT) && g_variant_is_of_type(visible, G_VARIANT_TYPE_BOOLEAN)) {
        GVariant* text = g_variant_get_variant(boxed);
        if (g_variant_is_of_type(text, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(text) > 2) {
            GVariant* string = g_variant_get_child_value(text, 2);
            if (g_variant_is_of_type(string, G_VARIANT_TYPE_STRING))
                preedit = IbusCompositions::Told::Preedit{*g_variant_get_string(string, nullptr) != '\0',
                                                          g_variant_get_boolean(visible) != FALSE};
            g_variant_unref(string);
        }
        g_variant_unref(text);
    }
    g_variant_unref(visible);
    g_variant_unref(boxed);
    return preedit;
}

/// The object path a panel's FocusIn or FocusOut names.
std::string contextNamed(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) return {};
    const gchar* path = nullptr;
    g_variant_get(body, "(&o)", &path);
    return path;
}

/// Keeps what `message` tells; whether it was one of the daemon's followed, which goes no further.
bool takeIn(IbusCompositions::Told& told, GDBusMessage* message) {
    const auto type = g_dbus_message_get_message_type(message);
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* pathName = g_dbus_message_get_path(message);
    const std::string path = pathName ? pathName : "";
    GVariant* body = g_dbus_message_get_body(message);
    using Preedit = IbusCompositions::Told::Preedit;
    std::lock_guard lock(told.mutex);
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && is(interface, contextInterface)) {
        if (is(member, "UpdatePreeditText") || is(member, "UpdatePreeditTextWithMode")) {
            if (const auto preedit = preeditOf(body)) told.contexts[path] = *preedit;
        } else if (is(member, "ShowPreeditText") || is(member, "HidePreeditText")) {
            told.contexts[path].visible = is(member, "ShowPreeditText");
        }
        return true;
    }
    // Every call seen here was made to another program: none is this connection's to answer.
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
    if (is(interface, contextInterface)) {
        // The focus leaving ends the context's composition; gaining it, the context has none (one an
        // engine keeps across the focus is told of anew).
        if (is(member, "FocusOut")) told.contexts.erase(path);
        else if (is(member, "FocusIn") && !told.contexts[path].text) told.contexts[path] = Preedit{false};
    } else if (is(interface, "org.freedesktop.IBus.Service") && is(member, "Destroy")) {
        told.contexts.erase(path);
    } else if (is(interface, panelInterface)) {
        if (is(member, "FocusIn")) {
            told.panelContext = contextNamed(body);
            told.panel = Preedit{false};
        } else if (is(member, "FocusOut")) {
            if (contextNamed(body) == told.panelContext) told.panelContext.clear();
            told.panel = Preedit{false};
        } else if (is(member, "UpdatePreeditText")) {
            if (const auto preedit = preeditOf(body)) told.panel = *preedit;
        } else if (is(member, "ShowPreeditText") || is(member, "HidePreeditText")) {
            told.panel.visible = is(member, "ShowPreeditText");
        }
    }
    return true;
}

}  // namespace

IbusCompositions::IbusCompositions() : told_(std::make_shared<Told>()) {}

IbusCompositions::~IbusCompositions() = default;

void IbusCompositions::follow(const std::optional<std::string>& address, Deadline deadline) {
    std::lock_guard lock(mutex_);
    silent_ = false;
    if (address == address_ && bus_ && !bus_->closed()) return;
    bus_.reset();
    told_ = std::make_shared<Told>();
    address_ = address;
    if (!address) return;
    auto bus = std::make_unique<BoundedBus>(*address, deadline);
    if (!bus->connected()) return;
    bus->listen([told = told_](GDBusMessage* message) { return takeIn(*told, message); });
    for (const char* rule : rules) {
        const auto added = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "AddMatch", g_variant_new("(s)", rule), deadline);
        // A bus that lets nobody follow its messages tells nothing.
        if (!added.value) {
            Log::warning("InputMethods", "ibus does not let its compositions be followed: " + added.errorName);
            return;
        }
    }
    bus_ = std::move(bus);
    Log::info("InputMethods", "Following what ibus tells of compositions");
}

std::optional<bool> IbusCompositions::focusedHolds(Deadline deadline) {
    std::lock_guard lock(mutex_);
    if (!bus_ || bus_->closed() || silent_) return std::nullopt;
    const auto reply = bus_->call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.freedesktop.IBus", "CurrentInputContext"),
                                  deadline);
    silent_ = reply.unanswered;
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(v)"))) return std::nullopt;
    GVariant* boxed = g_variant_get_child_value(reply.value, 0);
    GVariant* value = g_variant_get_variant(boxed);
    const std::string focused =
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(boxed);
    std::lock_guard toldLock(told_->mutex);
    if (!focused.empty() && focused == told_->panelContext && told_->panel.shown()) return true;
    const auto context = told_->contexts.find(focused);
    if (context == told_->contexts.end() || !context->second.text) return std::nullopt;
    return context->second.shown();
}

}  // namespace sorvano
