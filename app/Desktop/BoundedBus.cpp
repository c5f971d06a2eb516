#include "Desktop/BoundedBus.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace sorvano {
namespace {

using Clock = std::chrono::steady_clock;

/// What GIO hands back to a connection being set up, which may outlive the wait for it.
struct Connecting {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
};

/// What GIO tells of a connection being closed, which may outlive the wait for it.
struct Closing {
    /// The close has ended.
    bool ended = false;
    /// The connection's "closed" signal has come.
    bool signalled = false;
};

/// How long a close may take: it asks nothing of the server, only GIO's own thread.
constexpr auto closeLimit = std::chrono::seconds(1);

int millisecondsLeft(BoundedBus::Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

/// Runs `context` until `done()` or the deadline.
template <typename Done>
void iterateUntil(GMainContext* context, const Done& done, BoundedBus::Deadline deadline) {
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(millisecondsLeft(deadline)));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, context);
    while (!done() && !late) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
}

/// What GIO still does for a connection given up on ends with an answer into `context`, where it holds
/// the context (and its wakeup file), the connection and its socket until the answer is dispatched:
/// left undispatched, they would stay for the life of the process. A thread of its own runs the
/// context until `done()`, which GIO's worker reaches once the server answers, the cancel takes hold or
/// its own time runs out, then `finish()` lets go of what it answered with.
void finishAside(GMainContext* context, std::function<bool()> done, std::function<void()> finish) {
    struct Aside {
        GMainContext* context;
        std::function<bool()> done;
        std::function<void()> finish;
    };
    auto* aside = new Aside{context, std::move(done), std::move(finish)};
    GThread* thread = g_thread_try_new(
        "bus-given-up",
        [](gpointer data) -> gpointer {
            auto* aside = static_cast<Aside*>(data);
            g_main_context_push_thread_default(aside->context);
            while (!aside->done()) g_main_context_iteration(aside->context, TRUE);
            aside->finish();
            g_main_context_pop_thread_default(aside->context);
            g_main_context_unref(aside->context);
            delete aside;
            return nullptr;
        },
        aside, nullptr);
    if (thread) {
        g_thread_unref(thread);
        return;
    }
    // No thread to be had: what GIO holds stays with it.
    g_main_context_unref(context);
    delete aside;
}

/// Closes `connection`, made in `context`, and lets go of both. GIO tells of the close in that context,
/// by a callback that holds the connection, which holds the context and its wakeup file: until the
/// context has run it, neither is ever freed. Nothing else runs that context, so the close is seen to
/// its end here, by `deadline`, and past it aside. Closing asks nothing of the server, only GIO's own
/// thread, which a busy machine may keep waiting.
void closeAndRelease(GDBusConnection* connection, GMainContext* context, BoundedBus::Deadline deadline) {
    auto* closing = new Closing;
    g_signal_connect(connection, "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer state) {
                         static_cast<Closing*>(state)->signalled = true;
                     }),
                     closing);
    g_main_context_push_thread_default(context);
    g_dbus_connection_close(
        connection, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer state) {
            g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
            static_cast<Closing*>(state)->ended = true;
        },
        closing);
    const auto closed = [closing] { return closing->ended && closing->signalled; };
    iterateUntil(context, closed, deadline);
    g_main_context_pop_thread_default(context);
    const auto release = [connection, closing] {
        g_signal_handlers_disconnect_by_data(connection, closing);
        g_object_unref(connection);
        delete closing;
    };
    if (!closed()) return finishAside(context, closed, release);
    release();
    g_main_context_unref(context);
}

}  // namespace

BoundedBus::BoundedBus(const std::string& address, Deadline deadline) {
    // The connection is set up on GIO's worker, which reads the server's side of the handshake;
    // cancelling wakes it from a read that no server answers.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* pending = new Connecting;
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<Connecting*>(data);
            state->connection = g_dbus_connection_new_for_address_finish(result, &state->error);
            state->done = true;
        },
        pending);
    const auto connected = [pending] { return pending->done; };
    iterateUntil(context, connected, deadline);
    if (!pending->done) {
        timedOut_ = true;
        g_cancellable_cancel(cancellable);
        iterateUntil(context, connected, Clock::now() + std::chrono::seconds(1));
    }
    g_main_context_pop_thread_default(context);
    g_object_unref(cancellable);
    if (!pending->done) {
        // GIO's worker may still be reading the server's side of the handshake, or waiting for its
        // answer to the greeting, which no cancel cuts short: what it ends with is let go of aside,
        // a connection that opened after all closed.
        finishAside(context, connected, [pending, context] {
            // Waited for here, on the thread that is aside already.
            if (pending->connection)
                closeAndRelease(pending->connection, g_main_context_ref(context), Clock::now() + std::chrono::hours(1));
            if (pending->error) g_error_free(pending->error);
            delete pending;
        });
        return;
    }
    context_ = context;
    connection_ = pending->connection;
    if (pending->error) {
        nobodyThere_ = g_error_matches(pending->error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
                       g_error_matches(pending->error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
        g_error_free(pending->error);
    }
    delete pending;
}

void BoundedBus::cancelCalls() { g_cancellable_cancel(calls_); }

BoundedBus::~BoundedBus() {
    g_object_unref(calls_);
    // GIO frees the listener once no message can reach it any more.
    if (filter_) g_dbus_connection_remove_filter(connection_, filter_);
    if (connection_) closeAndRelease(connection_, std::exchange(context_, nullptr), Clock::now() + closeLimit);
    if (context_) g_main_context_unref(context_);
}

BoundedBus::Reply::Reply(Reply&& other) noexcept
    : value(other.value), errorName(std::move(other.errorName)), unanswered(other.unanswered) {
    other.value = nullptr;
}

BoundedBus::Reply::~Reply() {
    if (value) g_variant_unref(value);
}

BoundedBus::Reply BoundedBus::call(const char* destination, const char* path, const char* interface,
                                   const char* method, GVariant* parameters, Deadline deadline) {
    Reply reply;
    if (!connection_) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        reply.unanswered = true;
        ++unansweredCalls_;
        return reply;
    }
    GError* error = nullptr;
    reply.value = g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              std::max(1, millisecondsLeft(deadline)), calls_, &error);
    if (error) {
        if (g_dbus_error_is_remote_error(error)) {
            gchar* name = g_dbus_error_get_remote_error(error);
            reply.errorName = name ? name : "";
            g_free(name);
        } else {
            reply.unanswered = true;
            ++unansweredCalls_;
        }
        g_error_free(error);
    }
    return reply;
}

void BoundedBus::listen(Listener listener) {
    if (!connection_ || filter_) return;
    filter_ = g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            // The replies to its own calls, above all, are the connection's.
            if (!incoming || g_strcmp0(g_dbus_message_get_destination(message),
                                       g_dbus_connection_get_unique_name(connection)) == 0 ||
                !(*static_cast<Listener*>(data))(message))
                return message;
            g_object_unref(message);
            return nullptr;
        },
        new Listener(std::move(listener)), [](gpointer data) { delete static_cast<Listener*>(data); });
}

bool BoundedBus::closed() const { return !connection_ || g_dbus_connection_is_closed(connection_); }

std::optional<bool> BoundedBus::hasOwner(const char* name, Deadline deadline) {
    const Reply reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", name), deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(b)"))) return std::nullopt;
    gboolean owned = FALSE;
    g_variant_get(reply.value, "(b)", &owned);
    return owned != FALSE;
}

}  // namespace sorvano
