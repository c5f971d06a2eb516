#pragma once
// A private D-Bus connection whose setup and calls each end by a deadline, for asking other programs'
// servers a question where a stopped or busy server must not hold the caller up: a connection of its
// own (never the process's shared session connection, which GIO would make without a time limit, or
// by launching a bus). Calls may come from several threads at once.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sorvano {

class BoundedBus {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    /// Connects to the message bus at `address` (authenticated and registered) by the deadline.
    BoundedBus(const std::string& address, Deadline deadline);
    /// Closes the connection and frees all it held. Closing asks nothing of the server: one that no
    /// longer answers holds nothing up.
    ~BoundedBus();
    BoundedBus(const BoundedBus&) = delete;
    BoundedBus& operator=(const BoundedBus&) = delete;

    bool connected() const { return connection_ != nullptr; }
    /// Nobody listens at the address (refused, or no such socket): whatever served it is gone.
    bool nobodyThere() const { return nobodyThere_; }
    /// The server had not let the connection in by the deadline: it may be there, busy or stopped.
    bool timedOut() const { return timedOut_; }

    /// How a call ended.
    struct Reply {
        /// The reply's arguments; none when the call failed.
        GVariant* value = nullptr;
        /// The D-Bus error's name when the server answered with one.
        std::string errorName;
        /// It had no answer by the deadline (or no connection to ask on).
        bool unanswered = false;
        Reply() = default;
        Reply(Reply&& other) noexcept;
        Reply& operator=(Reply&&) = delete;
        Reply(const Reply&) = delete;
        ~Reply();
    };
    /// A method call to `destination` that starts no service; its answer must come by the deadline.
    Reply call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* parameters, Deadline deadline);
    /// Whether the bus has an owner for the name; none when it did not say.
    std::optional<bool> hasOwner(const char* name, Deadline deadline);
    /// Ends every call under way, and every later one, at once, unanswered: whoever made them is going.
    void cancelCalls();
    /// How many calls so far had no answer by their deadline (a call times out a moment before it).
    int unansweredCalls() const { return unansweredCalls_; }

    /// Sees each message that comes in addressed to another connection or to none, on GIO's own
    /// thread, for as long as the connection lives; returns whether it took the message, which then
    /// goes no further: another program's, which a match rule let it see, is neither answered nor
    /// dispatched here (nor taken for the reply to a call of the same serial of this connection's).
    using Listener = std::function<bool(GDBusMessage*)>;
    void listen(Listener listener);
    /// The server closed the connection (it ended or restarted).
    bool closed() const;

private:
    /// The context the connection was made in: GIO tells of its close there.
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    /// Cancels the calls (cancelCalls).
    GCancellable* calls_ = g_cancellable_new();
    /// The listener's filter; 0 for none.
    guint filter_ = 0;
    bool nobodyThere_ = false;
    bool timedOut_ = false;
    std::atomic<int> unansweredCalls_ = 0;
};

}  // namespace sorvano
