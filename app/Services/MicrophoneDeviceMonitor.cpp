#include "Services/MicrophoneDeviceMonitor.hpp"

#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "Shared/Logger.hpp"

namespace sorvano {

namespace {

/// The socket a server address names when it is one local socket ("unix:/path" or "/path"); the
/// user's own server (no address, no PULSE_SERVER) listens in the runtime folder. Empty when the
/// address names anything else (a network server, a list of servers).
std::filesystem::path localSocket(const std::optional<std::string>& server) {
    std::string address;
    if (server) {
        address = *server;
    } else if (const char* named = std::getenv("PULSE_SERVER"); named && *named) {
        address = named;
    } else {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || runtime[0] != '/') return {};
        return std::filesystem::path(runtime) / "pulse" / "native";
    }
    if (address.rfind("unix:", 0) == 0) address.erase(0, 5);
    if (address.empty() || address[0] != '/' || address.find(' ') != std::string::npos) return {};
    return address;
}

/// Whether a server listens on the local socket, also one that takes no more connections. A hung
/// server's queue soon fills up, and the client library reports that as it reports a socket that
/// nobody listens on: as a refusal.
bool listensOn(const std::filesystem::path& socket) {
    sockaddr_un address{};
    if (socket.empty() || socket.native().size() >= sizeof address.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    const bool listens =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
    ::close(fd);
    return listens;
}

const char* describe(MicrophoneDeviceMonitor::Presence presence) {
    switch (presence) {
    case MicrophoneDeviceMonitor::Presence::present:
        return "A capture device is available";
    case MicrophoneDeviceMonitor::Presence::notAnswering:
        return "The sound server is not answering";
    default:
        return "No capture device is available";
    }
}

}  // namespace

// Lives on the mainloop's thread: every callback runs there with the mainloop's lock held.
struct MicrophoneDeviceMonitor::Watch {
    std::optional<std::string> server;
    std::chrono::milliseconds answerTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds retryInterval{std::chrono::seconds(5)};
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    /// A context that failed, released when the next connection is made (not inside its own callback).
    pa_context* finished = nullptr;
    int sourcesSeen = 0;
    bool listing = false;
    bool listAgain = false;

    /// The folder of the server's socket is watched, and while no server answers a connection is
    /// tried when something there changes: an absent server costs no wake-ups. A server whose socket
    /// cannot be watched (a network address) is looked for again every second instead.
    std::filesystem::path socket;
    int folderChanges = -1;
    int parentWatch = -1;
    pa_io_event* folderEvent = nullptr;
    pa_time_event* retry = nullptr;
    /// Runs out while the server owes an answer, to the connection or to a listing: a server that
    /// takes the connection and says nothing must not hold the watch for good.
    pa_time_event* deadline = nullptr;
    /// Tries left after a change in the folder: a socket shows before its server listens on it.
    int quickRetries = 0;
    std::chrono::milliseconds quickDelay{0};
    bool changedMeanwhile = false;

    mutable std::mutex lock;
    mutable std::condition_variable answered;
    Presence presence = Presence::unknown;
    /// Answers published so far, repeated ones included: a press waits for the next.
    uint64_t answers = 0;

    void publish(Presence value) {
        bool changed = false;
        {
            std::lock_guard guard(lock);
            ++answers;
            changed = std::exchange(presence, value) != value;
        }
        answered.notify_all();
        if (changed) Log::info("Permissions", describe(value));
    }

    Presence current() const {
        std::lock_guard guard(lock);
        return presence;
    }

    void connect() {
        if (finished) {
            pa_context_unref(finished);
            finished = nullptr;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Sorvano microphone");
        if (!context) return retryLater();
        pa_context_set_state_callback(context, &Watch::onState, this);
        awaitAnswer();
        if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            fail();
    }

    /// Tries at once when no try is under way, rather than when the next is due.
    void tryNow() {
        if (context) return;
        if (retry) pa_threaded_mainloop_get_api(loop)->time_free(std::exchange(retry, nullptr));
        connect();
    }

    void fail() {
        if (!context) return;  // already failed, inside the connect call itself
        drop(verdictOnFailure());
    }

    /// A connection that timed out, or that a server there refused for want of room, met a server
    /// that does not answer; anything else, no server.
    Presence verdictOnFailure() const {
        switch (pa_context_errno(context)) {
        case PA_ERR_TIMEOUT:
            return Presence::notAnswering;
        case PA_ERR_CONNECTIONREFUSED:
            return listensOn(socket) ? Presence::notAnswering : Presence::absent;
        default:
            return Presence::absent;
        }
    }

    /// Ends the connection, with what it tells, and tries again when one is due.
    void drop(Presence verdict) {
        publish(verdict);
        cancelDeadline();
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        finished = context;
        context = nullptr;
        listing = false;
        listAgain = false;
        retryLater();
    }

    void retryLater() {
        if (std::exchange(changedMeanwhile, false)) quickRetriesFromNow();
        if (quickRetries > 0) {
            --quickRetries;
            quickDelay *= 2;
            return retryIn(quickDelay);
        }
        // A server that is there but silent changes nothing in its folder when it answers again.
        if (current() == Presence::notAnswering) return retryIn(retryInterval);
        if (folderChanges < 0) retryIn(std::chrono::seconds(1));
    }

    void quickRetriesFromNow() {
        quickRetries = 5;
        quickDelay = std::chrono::milliseconds(50);
    }

    /// Sets `timer` to run `callback` after `delay`, from now.
    void schedule(pa_time_event*& timer, std::chrono::milliseconds delay, pa_time_event_cb_t callback) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(delay.count()) * PA_USEC_PER_MSEC);
        if (timer) return api->time_restart(timer, &when);
        timer = api->time_new(api, &when, callback, this);
    }

    void retryIn(std::chrono::milliseconds delay) { schedule(retry, delay, &Watch::onRetry); }
    void awaitAnswer() { schedule(deadline, answerTimeout, &Watch::onDeadline); }

    void cancelDeadline() {
        if (deadline) pa_threaded_mainloop_get_api(loop)->time_free(std::exchange(deadline, nullptr));
    }

    /// Watches the socket's folder, or the folder that will hold it while it does not exist yet. The
    /// watch is kept for good: a change between a failed try and a new watch would be missed.
    void watchFolder() {
        if (socket.empty()) return;
        if (folderChanges < 0) {
            const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd < 0) return;
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            folderEvent = api->io_new(api, fd, PA_IO_EVENT_INPUT, &Watch::onFolderChange, this);
            folderChanges = fd;
        }
        constexpr uint32_t changes = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        const auto folder = socket.parent_path();
        if (::inotify_add_watch(folderChanges, folder.c_str(), changes) >= 0) {
            if (parentWatch >= 0) ::inotify_rm_watch(folderChanges, std::exchange(parentWatch, -1));
            return;
        }
        if (parentWatch < 0) parentWatch = ::inotify_add_watch(folderChanges, folder.parent_path().c_str(), changes);
        if (parentWatch < 0) stopWatching();  // nothing to watch: looked for on a timer instead
    }

    void stopWatching() {
        if (folderChanges < 0) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        if (folderEvent) api->io_free(folderEvent);
        folderEvent = nullptr;
        ::close(folderChanges);
        folderChanges = -1;
        parentWatch = -1;
    }

    static void onFolderChange(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        auto* self = static_cast<Watch*>(userdata);
        alignas(inotify_event) char drained[4096];
        while (::read(fd, drained, sizeof drained) > 0) {
        }
        self->watchFolder();  // the folder itself may have come, or gone
        if (self->context) {
            self->changedMeanwhile = true;  // tried again should this connection fail
            return;
        }
        self->quickRetriesFromNow();
        self->tryNow();  // a socket that came may be answered long before the next try
    }

    void list() {
        if (listing) {
            listAgain = true;  // the listing under way may have missed this change
            return;
        }
        listing = true;
        sourcesSeen = 0;
        awaitAnswer();
        if (pa_operation* op = pa_context_get_source_info_list(context, &Watch::onSource, this)) {
            pa_operation_unref(op);
        } else {
            listing = false;
        }
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Watch*>(userdata);
        api->time_free(event);
        self->retry = nullptr;
        self->connect();
    }

    static void onDeadline(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Watch*>(userdata);
        api->time_free(event);
        self->deadline = nullptr;
        if (self->context) self->drop(Presence::notAnswering);
    }

    static void onState(pa_context* c, void* userdata) {
        auto* self = static_cast<Watch*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->quickRetries = 0;
            pa_context_set_subscribe_callback(c, &Watch::onEvent, self);
            if (pa_operation* op = pa_context_subscribe(
                    c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
                    nullptr))
                pa_operation_unref(op);
            self->list();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->fail();
            break;
        default:
            break;
        }
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
        static_cast<Watch*>(userdata)->list();
    }

    static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Watch*>(userdata);
        if (eol == 0) {
            if (info && info->monitor_of_sink == PA_INVALID_INDEX) ++self->sourcesSeen;
            return;
        }
        self->listing = false;
        if (eol > 0) self->publish(self->sourcesSeen > 0 ? Presence::present : Presence::absent);
        if (std::exchange(self->listAgain, false)) return self->list();
        // A listing that failed leaves the deadline running: the server answers nothing useful.
        if (eol > 0) self->cancelDeadline();
    }
};

MicrophoneDeviceMonitor::MicrophoneDeviceMonitor(std::optional<std::string> server)
    : MicrophoneDeviceMonitor(std::move(server), std::chrono::seconds(5), std::chrono::seconds(5)) {}

MicrophoneDeviceMonitor::MicrophoneDeviceMonitor(std::optional<std::string> server,
                                                 std::chrono::milliseconds answerTimeout,
                                                 std::chrono::milliseconds retryInterval)
    : watch_(std::make_unique<Watch>()) {
    watch_->server = std::move(server);
    watch_->answerTimeout = answerTimeout;
    watch_->retryInterval = retryInterval;
    watch_->socket = localSocket(watch_->server);
    watch_->loop = pa_threaded_mainloop_new();
    if (!watch_->loop) {
        watch_->publish(Presence::absent);
        return;
    }
    pa_threaded_mainloop_set_name(watch_->loop, "sorvano-mic");
    pa_threaded_mainloop_lock(watch_->loop);
    watch_->watchFolder();
    watch_->connect();
    pa_threaded_mainloop_unlock(watch_->loop);
    if (pa_threaded_mainloop_start(watch_->loop) < 0) watch_->publish(Presence::absent);
}

MicrophoneDeviceMonitor::~MicrophoneDeviceMonitor() {
    if (!watch_->loop) return;
    pa_threaded_mainloop_stop(watch_->loop);
    watch_->stopWatching();
    if (watch_->retry) pa_threaded_mainloop_get_api(watch_->loop)->time_free(watch_->retry);
    watch_->cancelDeadline();
    for (pa_context* c : {watch_->context, watch_->finished}) {
        if (!c) continue;
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_set_subscribe_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
    pa_threaded_mainloop_free(watch_->loop);
}

MicrophoneDeviceMonitor::Presence MicrophoneDeviceMonitor::presence() const {
    std::lock_guard guard(watch_->lock);
    return watch_->presence;
}

MicrophoneDeviceMonitor::Presence MicrophoneDeviceMonitor::waitForAnswer(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(watch_->lock);
    if (watch_->presence == Presence::present || watch_->presence == Presence::absent) return watch_->presence;
    const uint64_t before = watch_->answers;
    guard.unlock();
    if (watch_->loop) {
        pa_threaded_mainloop_lock(watch_->loop);
        watch_->tryNow();
        pa_threaded_mainloop_unlock(watch_->loop);
    }
    guard.lock();
    watch_->answered.wait_for(guard, timeout, [&] { return watch_->answers != before; });
    return watch_->presence;
}

MicrophoneDeviceMonitor& MicrophoneDeviceMonitor::shared() {
    // Never destroyed: its thread may be asked until the very end of the process.
    static auto* monitor = new MicrophoneDeviceMonitor();
    return *monitor;
}

}  // namespace sorvano
