#include "Desktop/InputMethods/IbusCompositions.hpp"

#include <gio/gio.h>

#include <cstring>
#include <map>

#include "Desktop/BoundedBus.hpp"

namespace sorvano {
namespace {

constexpr const char* panelInterface = "org.freedesktop.IBus.Panel";

bool is(const char* value, const char* wanted) { return value && std::strcmp(value, wanted) == 0; }

/// What UpdatePreeditTextWithMode's mode says an engine wants done with its composition as the focus
/// leaves: committed as it shows (ibus-hangul's syllable), where the others' is cleared.
constexpr guint32 commitAsShownMode = 1;

/// The composition an UpdatePreeditText tells of: its text (an IBusText, serialised as
/// ("IBusText", attachments, text, attributes) in a variant), then the cursor, then whether it shows,
/// and in UpdatePreeditTextWithMode what the focus leaving does to it.
std::optional<ToldPreedit> preeditOf(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 3)
        return std::nullopt;
    GVariant* boxed = g_variant_get_child_value(body, 0);
    GVariant* visible = g_variant_get_child_value(body, 2);
    std::optional<ToldPreedit> preedit;
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT) && g_variant_is_of_type(visible, G_VARIANT_TYPE_BOOLEAN)) {
        GVariant* text = g_variant_get_variant(boxed);
        if (g_variant_is_of_type(text, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(text) > 2) {
            GVariant* string = g_variant_get_child_value(text, 2);
            if (g_variant_is_of_type(string, G_VARIANT_TYPE_STRING))
                preedit = ToldPreedit{*g_variant_get_string(string, nullptr) != '\0',
                                      g_variant_get_boolean(visible) != FALSE};
            g_variant_unref(string);
        }
        g_variant_unref(text);
    }
    if (preedit && g_variant_n_children(body) > 3) {
        GVariant* mode = g_variant_get_child_value(body, 3);
        preedit->committedAsShown =
            g_variant_is_of_type(mode, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(mode) == commitAsShownMode;
        g_variant_unref(mode);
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

/// Whether `message` is the daemon's own. ibus-daemon is its own bus and sets every sender itself:
/// what its input contexts emit carries its service's name, which no client can own; a client's
/// message carries the client's unique name, or the bus's own name, org.freedesktop.DBus, where the
/// client never said Hello. The daemon's calls to its panel carry the bus's name too, and no
/// destination: it writes them to the panel's connection itself, while a client's call reaches the
/// panel only through the name it is sent to. (A client that skips Hello and sends a panel's call to
/// nobody, which reaches nobody but those who eavesdrop, still passes for the daemon.)
bool fromDaemon(GDBusMessage* message, bool panelCall) {
    const char* sender = g_dbus_message_get_sender(message);
    if (!panelCall) return is(sender, "org.freedesktop.IBus");
    return is(sender, "org.freedesktop.DBus") && !g_dbus_message_get_destination(message);
}

class IbusTelling final : public Telling {
public:
    bool takeIn(GDBusMessage* message) override {
        const auto type = g_dbus_message_get_message_type(message);
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* pathName = g_dbus_message_get_path(message);
        const std::string path = pathName ? pathName : "";
        GVariant* body = g_dbus_message_get_body(message);
        std::lock_guard lock(mutex_);
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && is(interface, ibus::contextInterface)) {
            // Another program's, sent to us or to all, tells nothing.
            if (fromDaemon(message, false)) ibus::takeInPreeditSignal(member, body, contexts_[path]);
            return true;
        }
        // Every call seen here was made to another program: none is this connection's to answer.
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
        if (is(interface, ibus::contextInterface)) {
            // The focus leaving ends the context's composition; gaining it, the context has none (one an
            // engine keeps across the focus is told of anew).
            if (is(member, "FocusOut")) {
                if (loses(path)) lostAt_[path] = std::chrono::steady_clock::now();
                contexts_.erase(path);
            } else if (is(member, "FocusIn") && !contexts_[path].text) {
                contexts_[path] = ToldPreedit{false};
            }
        } else if (is(interface, "org.freedesktop.IBus.Service") && is(member, "Destroy")) {
            contexts_.erase(path);
            lostAt_.erase(path);
        } else if (is(interface, panelInterface) && fromDaemon(message, true)) {
            if (is(member, "FocusIn")) {
                panelContext_ = contextNamed(body);
                panel_ = ToldPreedit{false};
            } else if (is(member, "FocusOut")) {
                if (contextNamed(body) == panelContext_) panelContext_.clear();
                panel_ = ToldPreedit{false};
            } else if (is(member, "UpdatePreeditText") || is(member, "ShowPreeditText") ||
                       is(member, "HidePreeditText")) {
                ibus::takeInPreeditSignal(member, body, panel_);
            }
        }
        return true;
    }

    std::optional<bool> focusedHolds(BoundedBus& bus, Deadline deadline) override {
        const auto focused = focusedContext(bus, deadline);
        if (!focused) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (!focused->empty() && *focused == panelContext_ && panel_.shown()) return true;
        const auto context = contexts_.find(*focused);
        if (context == contexts_.end() || !context->second.text) return std::nullopt;
        return context->second.shown();
    }

    std::optional<bool> focusedLostSince(BoundedBus& bus, Deadline deadline,
                                         std::chrono::steady_clock::time_point since) override {
        const auto focused = focusedContext(bus, deadline);
        if (!focused) return std::nullopt;
        std::lock_guard lock(mutex_);
        const auto lost = lostAt_.find(*focused);
        return lost != lostAt_.end() && lost->second >= since;
    }

private:
    /// The input context that has the daemon's focus, as it names it (empty: none); none when it did
    /// not answer by the deadline.
    static std::optional<std::string> focusedContext(BoundedBus& bus, Deadline deadline) {
        const auto reply = bus.call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.freedesktop.IBus", "CurrentInputContext"),
                                    deadline);
        if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(v)"))) return std::nullopt;
        GVariant* boxed = g_variant_get_child_value(reply.value, 0);
        GVariant* value = g_variant_get_variant(boxed);
        std::string focused =
            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
        g_variant_unref(value);
        g_variant_unref(boxed);
        return focused;
    }

    /// Whether the focus leaving the context loses a composition it shows, itself or through the panel's
    /// window (told without its mode, which the daemon keeps).
    bool loses(const std::string& path) const {
        const auto context = contexts_.find(path);
        return (context != contexts_.end() && context->second.lostByLeaving()) ||
               (path == panelContext_ && panel_.shown());
    }

    std::mutex mutex_;
    /// By input context (its object path).
    std::map<std::string, ToldPreedit> contexts_;
    /// When each context last lost a composition it showed to the focus leaving it.
    std::map<std::string, std::chrono::steady_clock::time_point> lostAt_;
    /// The input context the panel shows, and the composition it shows in its window.
    std::string panelContext_;
    ToldPreedit panel_;
};

}  // namespace

void ibus::takeInPreeditSignal(const char* member, GVariant* body, ToldPreedit& preedit) {
    if (is(member, "UpdatePreeditText") || is(member, "UpdatePreeditTextWithMode")) {
        if (const auto told = preeditOf(body)) preedit = *told;
    } else if (is(member, "ShowPreeditText") || is(member, "HidePreeditText")) {
        preedit.visible = is(member, "ShowPreeditText");
    }
}

Teller ibusTeller() {
    // What tells of a composition and of a context's focus: the daemon's own signals and calls to its
    // panel (see fromDaemon), and the windows' calls to their contexts. Another program's messages
    // reach a connection only through rules that ask to eavesdrop; the committed text and the keys
    // themselves are not asked for.
    return {"ibus",
            {
                "type='signal',sender='org.freedesktop.IBus',interface='org.freedesktop.IBus.InputContext',"
                "member='UpdatePreeditText',eavesdrop='true'",
                "type='signal',sender='org.freedesktop.IBus',interface='org.freedesktop.IBus.InputContext',"
                "member='UpdatePreeditTextWithMode',eavesdrop='true'",
                "type='signal',sender='org.freedesktop.IBus',interface='org.freedesktop.IBus.InputContext',"
                "member='ShowPreeditText',eavesdrop='true'",
                "type='signal',sender='org.freedesktop.IBus',interface='org.freedesktop.IBus.InputContext',"
                "member='HidePreeditText',eavesdrop='true'",
                "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusIn',eavesdrop='true'",
                "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusOut',eavesdrop='true'",
                "type='method_call',interface='org.freedesktop.IBus.Service',member='Destroy',eavesdrop='true'",
                "type='method_call',sender='org.freedesktop.DBus',interface='org.freedesktop.IBus.Panel',"
                "member='FocusIn',eavesdrop='true'",
                "type='method_call',sender='org.freedesktop.DBus',interface='org.freedesktop.IBus.Panel',"
                "member='FocusOut',eavesdrop='true'",
                "type='method_call',sender='org.freedesktop.DBus',interface='org.freedesktop.IBus.Panel',"
                "member='UpdatePreeditText',eavesdrop='true'",
                "type='method_call',sender='org.freedesktop.DBus',interface='org.freedesktop.IBus.Panel',"
                "member='ShowPreeditText',eavesdrop='true'",
                "type='method_call',sender='org.freedesktop.DBus',interface='org.freedesktop.IBus.Panel',"
                "member='HidePreeditText',eavesdrop='true'",
            },
            [] { return std::shared_ptr<Telling>(std::make_shared<IbusTelling>()); }};
}

}  // namespace sorvano
