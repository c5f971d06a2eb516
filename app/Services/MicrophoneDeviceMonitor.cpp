#include "Services/MicrophoneDeviceMonitor.hpp"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "Shared/Logger.hpp"

namespace sorvano {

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
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), PA_USEC_PER_SEC);
        api->time_new(api, &when, &Watch::onRetry, this);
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
        api->time_free(event);
        static_cast<Watch*>(userdata)->connect();
    }

    static void onState(pa_context* c, void* userdata) {
        auto* self = static_cast<Watch*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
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
    watch_->loop = pa_threaded_mainloop_new();
    if (!watch_->loop) {
        watch_->publish(Presence::absent);
        return;
    }
    pa_threaded_mainloop_set_name(watch_->loop, "sorvano-mic");
    pa_threaded_mainloop_lock(watch_->loop);
    watch_->connect();
    pa_threaded_mainloop_unlock(watch_->loop);
    if (pa_threaded_mainloop_start(watch_->loop) < 0) watch_->publish(Presence::absent);
}

MicrophoneDeviceMonitor::~MicrophoneDeviceMonitor() {
    if (!watch_->loop) return;
    pa_threaded_mainloop_stop(watch_->loop);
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
