/*
 * Lists the sound server's capture sources once, on a private PulseAudio main loop that runs on
 * the calling thread. discoverAudioInputDevices connects without autospawning a server and runs
 * the loop until the context is ready. It then asks for the source list and runs the loop again
 * until onSource sees the end marker. Both waits share one deadline. onSource gathers entries into
 * a SourceScan on the caller's stack and leaves out the monitors of outputs.
 */
#include "Services/AudioInputDevices.hpp"

#include <pulse/pulseaudio.h>

namespace sorvano {
namespace {

// Filled by onSource through the user-data pointer of the list request; `done` tells iterateUntil
// that the list has ended.
struct SourceScan {
    bool done = false;
    std::vector<AudioInputDevice> devices;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* scan = static_cast<SourceScan*>(data);
    // A nonzero eol ends the list, whether it finished or failed, so a failed listing still stops
    // the wait and keeps what came before.
    if (eol != 0) {
        scan->done = true;
        return;
    }
    // A source with a sink index in monitor_of_sink echoes an output and is not a capture device.
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    AudioInputDevice device;
    device.uid = info->name ? info->name : "";
    // A missing or empty description falls back to the source's name, so no entry has a blank
    // label.
    device.name = info->description && *info->description ? info->description : device.uid;
    scan->devices.push_back(std::move(device));
}

/// Runs a private main loop until `finished` holds, the context fails or the deadline passes.
template <typename Finished>
bool iterateUntil(pa_mainloop* loop, pa_context* context, std::chrono::steady_clock::time_point deadline,
                  Finished finished) {
    while (!finished()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        // The deadline is checked once per pass, so with the 50 ms wake-up a 2 s timeout is
        // overrun by about one pass at most.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pa_mainloop_prepare(loop, 50'000);  // wake at least every 50 ms to look at the deadline
        pa_mainloop_poll(loop);
        pa_mainloop_dispatch(loop);
    }
    return true;
}

}  // namespace

std::vector<AudioInputDevice> discoverAudioInputDevices(std::chrono::milliseconds timeout) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return {};
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Sorvano devices");
    SourceScan scan;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // One deadline covers connecting and listing: a connection that takes 1.5 s of a 2 s
        // timeout leaves 0.5 s for the list.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const bool ready = iterateUntil(loop, context, deadline,
                                        [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (ready) {
            if (pa_operation* op = pa_context_get_source_info_list(context, &onSource, &scan)) {
                // The result is ignored: a listing cut off by the deadline still returns the
                // devices that arrived.
                iterateUntil(loop, context, deadline, [&] { return scan.done; });
                pa_operation_unref(op);
            }
        }
        pa_context_disconnect(context);
    }
    // The context is released whenever it was created, even when pa_context_connect failed and no
    // disconnect was made.
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return std::move(scan.devices);
}

}  // namespace sorvano
