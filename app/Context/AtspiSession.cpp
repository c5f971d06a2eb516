#include "Context/AtspiSession.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <deque>

#include "Shared/Environment.hpp"

namespace sorvano {
namespace {

constexpr size_t kFocusSearchLimit = 400;
// An application announcing changes without pause must not hold the read up.
constexpr int kAnnouncementRounds = 64;
constexpr AtspiCache kAnnouncedProperties = static_cast<AtspiCache>(
    ATSPI_CACHE_NAME | ATSPI_CACHE_DESCRIPTION | ATSPI_CACHE_ROLE | ATSPI_CACHE_STATES | ATSPI_CACHE_INTERFACES);

/// Takes ownership of a GLib string.
std::optional<std::string> takeString(gchar* text, GError* error) {
    if (error) g_error_free(error);
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

class AtspiElement final : public AccessibleElement {
public:
    /// Takes over the reference.
    explicit AtspiElement(AtspiAccessible* object) : object_(object) {}
    ~AtspiElement() override { g_object_unref(object_); }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;

    static std::shared_ptr<AtspiElement> wrap(AtspiAccessible* object) {
        return object ? std::make_shared<AtspiElement>(object) : nullptr;
    }

    AtspiAccessible* object() const { return object_; }

    bool isPassword() override {
        if (!password_) {
            GError* error = nullptr;
            AtspiRole role = atspi_accessible_get_role(object_, &error);
            // A role that cannot be told might be a password field's.
            password_ = error != nullptr || role == ATSPI_ROLE_PASSWORD_TEXT;
            if (error) g_error_free(error);
        }
        return *password_;
    }

    std::optional<std::string> title() override {
        GError* error = nullptr;
        gchar* name = atspi_accessible_get_name(object_, &error);
        return takeString(name, error);
    }

    std::optional<std::string> description() override {
        GError* error = nullptr;
        gchar* text = atspi_accessible_get_description(object_, &error);
        return takeString(text, error);
    }

    std::optional<std::string> value() override {
        AtspiText* text = atspi_accessible_get_text_iface(object_);
        if (!text) return std::nullopt;
        // An end of -1 is the end of the text: one request instead of two.
        GError* error = nullptr;
        gchar* content = atspi_text_get_text(text, 0, -1, &error);
        std::optional<std::string> result = takeString(content, error);
        g_object_unref(text);
        return result;
    }

    std::optional<std::string> selectedText() override {
        AtspiText* text = atspi_accessible_get_text_iface(object_);
        if (!text) return std::nullopt;
        std::optional<std::string> result;
        if (auto range = firstSelection(text); range && range->second > range->first) {
            GError* error = nullptr;
            gchar* content = atspi_text_get_text(text, range->first, range->second, &error);
            result = takeString(content, error);
        }
        g_object_unref(text);
        return result;
    }

    std::optional<int64_t> cursorPosition() override {
        AtspiText* text = atspi_accessible_get_text_iface(object_);
        if (!text) return std::nullopt;
        std::optional<int64_t> result;
        if (auto range = firstSelection(text)) {
            result = range->first;
        } else {
            GError* error = nullptr;
            gint caret = atspi_text_get_caret_offset(text, &error);
            if (error) {
                g_error_free(error);
            } else if (caret >= 0) {
                result = caret;
            }
        }
        g_object_unref(text);
        return result;
    }

    std::vector<AccessibleElementPtr> children(size_t limit) override {
        if (auto all = childrenAtOnce(limit)) return std::move(*all);
        std::vector<AccessibleElementPtr> result;
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(object_, &error);
        if (error) {
            g_error_free(error);
            return result;
        }
        for (gint i = 0; i < count && result.size() < limit; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object_, i, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
                // A request that timed out would time out again for the next child.
                if (!child) break;
            }
            if (auto element = wrap(child)) result.push_back(std::move(element));
        }
        return result;
    }

    AccessibleElementPtr parent() override {
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(object_, &error);
        if (error) g_error_free(error);
        return wrap(parent);
    }

    bool hasState(AtspiStateType state) {
        AtspiStateSet* states = atspi_accessible_get_state_set(object_);
        if (!states) return false;
        bool contained = atspi_state_set_contains(states, state);
        g_object_unref(states);
        return contained;
    }

    bool offersCollection() {
        AtspiCollection* collection = atspi_accessible_get_collection_iface(object_);
        if (collection) g_object_unref(collection);
        return collection != nullptr;
    }

    std::optional<pid_t> processId() {
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(object_, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return static_cast<pid_t>(pid);
    }

private:
    /// The children in one request, through the collection of an application that offers one (a
    /// request per child is what makes walking a long list slow); none when it does not answer so.
    std::optional<std::vector<AccessibleElementPtr>> childrenAtOnce(size_t limit) {
        AtspiCollection* collection = atspi_accessible_get_collection_iface(object_);
        if (!collection) return std::nullopt;
        // Matches every child; without traversal the search stays at this level.
        AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                    ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                    nullptr, ATSPI_Collection_MATCH_ALL, false);
        GError* error = nullptr;
        gint count = limit >= static_cast<size_t>(G_MAXINT) ? 0 : static_cast<gint>(limit);
        GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                       count, false, &error);
        g_object_unref(rule);
        g_object_unref(collection);
        if (error) g_error_free(error);
        if (!matches) return std::nullopt;
        std::vector<AccessibleElementPtr> result;
        for (guint i = 0; i < matches->len; ++i) {
            auto element = wrap(g_array_index(matches, AtspiAccessible*, i));
            if (element && result.size() < limit) result.push_back(std::move(element));
        }
        g_array_free(matches, true);
        return result;
    }

    std::optional<std::pair<gint, gint>> firstSelection(AtspiText* text) {
        GError* error = nullptr;
        gint selections = atspi_text_get_n_selections(text, &error);
        if (error || selections <= 0) {
            if (error) g_error_free(error);
            return std::nullopt;
        }
        AtspiRange* range = atspi_text_get_selection(text, 0, &error);
        if (error) g_error_free(error);
        if (!range) return std::nullopt;
        std::pair<gint, gint> offsets{range->start_offset, range->end_offset};
        g_free(range);
        return offsets;
    }

    AtspiAccessible* object_;
    std::optional<bool> password_;
};

AtspiElement* atspiElement(const AccessibleElementPtr& element) { return dynamic_cast<AtspiElement*>(element.get()); }

/// A method call that answers within `timeoutMs`; null otherwise.
DBusMessage* call(DBusConnection* connection, DBusMessage* message, int timeoutMs) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, timeoutMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    return reply;
}

DBusConnection* openPrivate(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    dbus_error_free(&error);
    if (connection) dbus_connection_set_exit_on_disconnect(connection, false);
    return connection;
}

void closePrivate(DBusConnection* connection) {
    if (!connection) return;
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

}  // namespace

struct AtspiSession::State {
    int timeoutMs = 200;
    DBusConnection* session = nullptr;
    bool atspiStarted = false;
    GMainContext* context = nullptr;

    ~State() {
        closePrivate(session);
        // libatspi keeps its connection for the life of the process; only our own context goes.
        if (context && !atspiStarted) g_main_context_unref(context);
    }

    bool connectSession() {
        if (session && dbus_connection_get_is_connected(session)) return true;
        closePrivate(session);
        session = nullptr;
        auto address = sessionBusAddress();
        if (!address) return false;
        session = openPrivate(*address);
        return session != nullptr;
    }

    std::optional<std::string> accessibilityBusAddress() {
        DBusMessage* reply =
            call(session, dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
                 timeoutMs * 5);
        if (!reply) return std::nullopt;
        const char* address = nullptr;
        std::optional<std::string> result;
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address &&
            *address) {
            result = address;
        }
        dbus_message_unref(reply);
        return result;
    }

    bool accessibilityEnabled() {
        DBusMessage* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                            "org.freedesktop.DBus.Properties", "Get");
        const char* interface = "org.a11y.Status";
        const char* property = "IsEnabled";
        dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = call(session, message, timeoutMs * 5);
        if (!reply) return false;
        bool enabled = false;
        DBusMessageIter iter;
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN && dbus_message_iter_init(reply, &iter) &&
            dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            DBusMessageIter variant;
            dbus_message_iter_recurse(&iter, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                dbus_bool_t value = false;
                dbus_message_iter_get_basic(&variant, &value);
                enabled = value;
            }
        }
        dbus_message_unref(reply);
        return enabled;
    }

    bool start() {
        if (atspiStarted) return true;
        auto address = accessibilityBusAddress();
        if (!address) return false;
        DBusConnection* probe = openPrivate(*address);
        if (!probe) return false;
        closePrivate(probe);
        atspi_init();
        // Our own context, which only this thread iterates: the GUI thread's loop runs the default
        // context and must never dispatch libatspi's connection.
        context = g_main_context_new();
        atspi_set_main_context(context);
        atspi_set_timeout(timeoutMs, timeoutMs);
        atspiStarted = true;
        return true;
    }
};

AtspiSession::AtspiSession() : state_(std::make_unique<State>()) {}

void AtspiSession::setCallTimeout(std::chrono::milliseconds timeout) {
    int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, 60'000));
    if (ms == state_->timeoutMs) return;
    state_->timeoutMs = ms;
    if (state_->atspiStarted) atspi_set_timeout(ms, ms);
}

AtspiSession::~AtspiSession() = default;

bool AtspiSession::isTrusted() {
    if (!state_->connectSession()) return false;
    if (!state_->accessibilityEnabled()) return false;
    return state_->start();
}

AccessibleElementPtr AtspiSession::application(pid_t pid) {
    if (!state_->atspiStarted) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    auto desktopElement = AtspiElement::wrap(desktop);
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(desktop, &error);
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    for (gint i = 0; i < count; ++i) {
        auto app = AtspiElement::wrap(atspi_accessible_get_child_at_index(desktop, i, &error));
        if (error) {
            g_error_free(error);
            error = nullptr;
        }
        if (!app) continue;
        if (app->processId() == pid) {
            // An application served by the ATK bridge (the one kind that offers a collection)
            // announces every change of a name, description, role or state on its own, so libatspi
            // may answer those from what it learnt before instead of a request each. It announces
            // no new child unless a listener asked for it, and other toolkits announce nothing
            // unasked: for them only the interfaces, which never change, are kept.
            bool announcesChanges = app->offersCollection();
            atspi_accessible_set_cache_mask(
                app->object(), announcesChanges ? kAnnouncedProperties : ATSPI_CACHE_INTERFACES);
            return app;
        }
    }
    return nullptr;
}

AccessibleElementPtr AtspiSession::activeWindow(const AccessibleElementPtr& application) {
    if (!application) return nullptr;
    auto windows = application->children(SIZE_MAX);
    // The application answered, so whatever it announced before (names and states changed) has
    // arrived: let libatspi apply what it put aside before the cache answers for this read.
    for (int round = 0; round < kAnnouncementRounds && g_main_context_iteration(state_->context, false); ++round) {
    }
    for (auto& child : windows) {
        auto* window = atspiElement(child);
        if (window && window->hasState(ATSPI_STATE_ACTIVE)) return child;
    }
    return nullptr;
}

AccessibleElementPtr AtspiSession::focusedElement(const AccessibleElementPtr& window) {
    if (!window) return nullptr;
    std::deque<AccessibleElementPtr> queue{window};
    for (size_t visited = 0; !queue.empty() && visited < kFocusSearchLimit; ++visited) {
        AccessibleElementPtr element = std::move(queue.front());
        queue.pop_front();
        auto* atspi = atspiElement(element);
        if (!atspi) continue;
        // The window itself when it is the focused widget (a top-level text editor), else the
        // shallowest focused element: a focused editor comes before its focused viewport.
        if (atspi->hasState(ATSPI_STATE_FOCUSED)) return element;
        size_t room = kFocusSearchLimit > queue.size() + visited ? kFocusSearchLimit - queue.size() - visited : 0;
        for (auto& child : element->children(room)) queue.push_back(std::move(child));
    }
    return nullptr;
}

}  // namespace sorvano
