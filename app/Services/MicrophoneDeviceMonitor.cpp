#include "Services/MicrophoneDeviceMonitor.hpp"

#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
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

}  // namespace

// Lives on the mainloop's thread: every callback runs there with the mainloop's lock held.
struct MicrophoneDeviceMonitor::Watch {
    std::optional<std::string> server;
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
    /// Tries left after a change in the folder: a socket shows before its server listens on it.
    int quickRetries = 0;
    std::chrono::milliseconds quickDelay{0};
    bool changedMeanwhile = false;

    mutable std::mutex lock;
    mutable std::condition_variable answered;
    Presence presence = Presence::unknown;

    void publish(Presence value) {
        {
            std::lock_guard guard(lock);
            if (presence == value) return;
            presence = value;
        }
        answered.notify_all();
        Log::info("Permissions", value == Presence::present ? "A capture device is available"
                                                            : "No capture device is available");
    }

    void connect() {
        if (finished) {
            pa_context_unref(finished);
            finished = nullptr;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Sorvano microphone");
        if (!context) return retryLater();
        pa_context_set_state_callback(context, &Watch::onState, this);
        if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            fail();
    }

    void fail() {
        publish(Presence::absent);
        if (!context) return;  // already failed, inside the connect call itself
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
        if (folderChanges < 0) retryIn(std::chrono::seconds(1));
    }

    void quickRetriesFromNow() {
        quickRetries = 5;
        quickDelay = std::chrono::milliseconds(50);
    }

    void retryIn(std::chrono::milliseconds delay) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(delay.count()) * PA_USEC_PER_MSEC);
        if (retry) return api->time_restart(retry, &when);
        retry = api->time_new(api, &when, &Watch::onRetry, this);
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
        if (self->retry) return;  // a try is due anyway
        self->quickRetriesFromNow();
        self->connect();
    }

    void list() {
        if (listing) {
            listAgain = true;  // the listing under way may have missed this change
            return;
        }
        listing = true;
        sourcesSeen = 0;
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
        if (std::exchange(self->listAgain, false)) self->list();
    }
};

MicrophoneDeviceMonitor::MicrophoneDeviceMonitor(std::optional<std::string> server) : watch_(std::make_unique<Watch>()) {
    watch_->server = std::move(server);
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
    watch_->answered.wait_for(guard, timeout, [&] { return watch_->presence != Presence::unknown; });
    return watch_->presence;
}

MicrophoneDeviceMonitor& MicrophoneDeviceMonitor::shared() {
    // Never destroyed: its thread may be asked until the very end of the process.
    static auto* monitor = new MicrophoneDeviceMonitor();
    return *monitor;
}

}  // namespace sorvano
