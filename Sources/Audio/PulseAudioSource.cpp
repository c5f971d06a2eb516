#include "Audio/PulseAudioSource.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr pa_usec_t connectTimeoutUsec = 5 * PA_USEC_PER_SEC;
// A stop waits for the audio still on its way only while the server keeps answering: one that says
// nothing for this long (hung, or gone) is given up on, with what has come by then.
constexpr pa_usec_t stopSilenceUsec = 2 * PA_USEC_PER_SEC;

std::optional<AudioSampleFormat> readableFormat(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_FLOAT32NE: return AudioSampleFormat::float32;
        case PA_SAMPLE_S16NE: return AudioSampleFormat::int16;
        case PA_SAMPLE_S32NE: return AudioSampleFormat::int32;
        default: return std::nullopt;
    }
}

}  // namespace

// Everything that lives while connected to the server. Callbacks run on the mainloop's thread with
// its lock held; other threads take the lock around every call into the library.
struct PulseAudioSource::Connection {
    PulseAudioSource* owner = nullptr;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool recording = false;  // the stream got ready: from then on its end is a failure to report
    bool timedOut = false;
    bool lookupDone = false;
    bool timingAnswered = false;
    bool ending = false;     // a stop waits for the stream's audio: each read wakes it
    int64_t framesRead = 0;  // taken from the stream so far, holes included: the next buffer's position
    std::string sourceName;
    std::string lookupError;
    pa_sample_spec nativeSpec{};
    pa_sample_spec streamSpec{};
    AudioFormat format;

    ~Connection() {
        if (!mainloop) return;
        pa_threaded_mainloop_lock(mainloop);
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_unlock(mainloop);
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
    }

    std::string contextError() const { return pa_strerror(pa_context_errno(context)); }

    static void signal(pa_context*, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->reportIfEnded();
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }
    static void streamSignal(pa_stream*, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->reportIfEnded();
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }

    // Nothing but a stop ends a recording on purpose, and a stop takes the callbacks away first: an
    // end seen here is the server's or the device's, and the recording must hear of it.
    void reportIfEnded() {
        if (!recording) return;
        const pa_context_state_t contextState = pa_context_get_state(context);
        const bool serverGone = contextState == PA_CONTEXT_FAILED || contextState == PA_CONTEXT_TERMINATED;
        const pa_stream_state_t streamState = stream ? pa_stream_get_state(stream) : PA_STREAM_TERMINATED;
        const bool streamGone = streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED;
        if (!serverGone && !streamGone) return;
        recording = false;
        owner->reportFailure(serverGone ? "Lost the connection to the sound server."
                                        : "The audio source \"" + sourceName + "\" stopped recording.");
    }
    static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->timedOut = true;
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }
    static void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        if (info && info->default_source_name) self->sourceName = info->default_source_name;
        self->lookupDone = true;
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }
    static void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        if (info) {
            self->nativeSpec = info->sample_spec;
            self->sourceName = info->name;
            return;
        }
        if (eol != 0) {
            self->lookupDone = true;
            pa_threaded_mainloop_signal(self->mainloop, 0);
        }
    }
    static void read(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->drain(stream);
        if (self->ending) pa_threaded_mainloop_signal(self->mainloop, 0);
    }
    static void timingAnswer(pa_stream*, int, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->timingAnswered = true;
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }

    void drain(pa_stream* s) {
        const size_t frameBytes = pa_frame_size(&streamSpec);
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0 || frameBytes == 0) return;
            const auto frames = static_cast<int64_t>(bytes / frameBytes);
            if (data) {
                CapturedAudioBuffer buffer;
                buffer.format = format;
                buffer.frameLength = frames;
                buffer.framePosition = framesRead;
                buffer.channelData.emplace_back(bytes);
                std::memcpy(buffer.channelData[0].data(), data, bytes);
                owner->deliver(std::move(buffer));
            }
            // A hole (no data) is dropped like a buffer that cannot be converted, but it took its time.
            framesRead += frames;
            pa_stream_drop(s);
        }
    }

    bool streamRecords() const {
        return stream && pa_context_get_state(context) == PA_CONTEXT_READY &&
               pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    // The recording's length in frames at `requestedAt`, from the server's answer on the stream: what
    // it had received from the source by then, and what the source itself still held, less what the
    // source has produced since the request.
    int64_t framesProducedAt(const pa_timing_info& timing, std::chrono::steady_clock::time_point requestedAt) const {
        const double rate = streamSpec.rate;
        const double atAnswer = double(timing.write_index / int64_t(pa_frame_size(&streamSpec))) +
                                double(timing.source_usec) * rate / double(PA_USEC_PER_SEC);
        const auto sinceRequest =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - requestedAt);
        // The answer's time is the server's wall clock; the request's is monotonic: only their ages meet.
        const double answerAfterRequest =
            std::max(0.0, double(sinceRequest.count()) - double(pa_timeval_age(&timing.timestamp)));
        return std::max<int64_t>(0, std::llround(atAnswer - answerAfterRequest * rate / double(PA_USEC_PER_SEC)));
    }

    // Hands the tap what the stream holds of the recording up to `requestedAt`, and returns its length
    // then; nothing when the server cannot say. Called with the lock not held.
    std::optional<int64_t> deliverUntil(std::chrono::steady_clock::time_point requestedAt) {
        pa_threaded_mainloop_lock(mainloop);
        std::optional<int64_t> end;
        if (streamRecords()) {
            ending = true;
            timingAnswered = false;
            // Its answer comes behind the audio the server sent before it.
            if (pa_operation* asked = pa_stream_update_timing_info(stream, &Connection::timingAnswer, this)) {
                waitFor([&] { return timingAnswered || !streamRecords(); }, stopSilenceUsec);
                if (pa_operation_get_state(asked) == PA_OPERATION_RUNNING) pa_operation_cancel(asked);
                pa_operation_unref(asked);
            }
            const pa_timing_info* timing =
                timingAnswered && streamRecords() ? pa_stream_get_timing_info(stream) : nullptr;
            if (timing && !timing->write_index_corrupt) end = framesProducedAt(*timing, requestedAt);
            // The rest is on its way from the server; it is waited for as long as the server sends.
            for (int64_t seen = framesRead; end && framesRead < *end; seen = framesRead) {
                if (!waitFor([&] { return framesRead != seen || !streamRecords(); }, stopSilenceUsec)) break;
                if (!streamRecords()) break;
            }
            ending = false;
        }
        pa_threaded_mainloop_unlock(mainloop);
        return end;
    }

    // Waits on the mainloop (lock held) until `done` holds, the connection fails or the timeout passes.
    template <typename Done>
    bool waitFor(Done done, pa_usec_t limit = connectTimeoutUsec) {
        timedOut = false;
        pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + limit, &Connection::timeout, this);
        while (!done() && !timedOut) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
            pa_threaded_mainloop_wait(mainloop);
        }
        if (timer) pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
        return done();
    }
};

PulseAudioSource::PulseAudioSource(std::optional<std::string> sourceName) : requestedSource_(std::move(sourceName)) {}

PulseAudioSource::~PulseAudioSource() {
    removeTap();
    disconnect();
}

void PulseAudioSource::deliver(CapturedAudioBuffer&& buffer) {
    std::lock_guard guard(tapMutex_);
    if (tap_) tap_(std::move(buffer));
}

void PulseAudioSource::reportFailure(const std::string& message) {
    Log::warning("AudioCapture", message);
    std::lock_guard guard(tapMutex_);
    if (failureHandler_) failureHandler_(message);
}

void PulseAudioSource::connectLocked() {
    if (connection_ && connection_->context && pa_context_get_state(connection_->context) == PA_CONTEXT_READY) return;
    disconnect();

    auto c = std::make_unique<Connection>();
    c->owner = this;
    c->mainloop = pa_threaded_mainloop_new();
    if (!c->mainloop) throw AudioSourceError("Unable to start the sound server connection.");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sorvano");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    c->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->mainloop), "Sorvano", props);
    pa_proplist_free(props);
    if (!c->context) throw AudioSourceError("Unable to start the sound server connection.");
    pa_context_set_state_callback(c->context, &Connection::signal, c.get());
    if (pa_threaded_mainloop_start(c->mainloop) < 0) {
        pa_threaded_mainloop_free(c->mainloop);
        c->mainloop = nullptr;
        throw AudioSourceError("Unable to start the sound server connection.");
    }

    pa_threaded_mainloop_lock(c->mainloop);
    auto fail = [&](const std::string& message) {
        pa_threaded_mainloop_unlock(c->mainloop);
        c.reset();  // stops the mainloop thread
        throw AudioSourceError(message);
    };
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail("Unable to connect to the sound server: " + c->contextError());
    }
    if (!c->waitFor([&] { return pa_context_get_state(c->context) == PA_CONTEXT_READY; })) {
        fail("Unable to connect to the sound server: " +
             (c->timedOut ? std::string("no answer within 5 seconds") : c->contextError()));
    }

    if (requestedSource_ && !requestedSource_->empty()) {
        c->sourceName = *requestedSource_;
    } else {
        c->lookupDone = false;
        pa_operation_unref(pa_context_get_server_info(c->context, &Connection::serverInfo, c.get()));
        if (!c->waitFor([&] { return c->lookupDone; }) || c->sourceName.empty()) {
            fail("The sound server has no default audio source.");
        }
    }
    const std::string wanted = c->sourceName;
    c->lookupDone = false;
    c->nativeSpec = {};
    pa_operation_unref(pa_context_get_source_info_by_name(c->context, wanted.c_str(), &Connection::sourceInfo, c.get()));
    if (!c->waitFor([&] { return c->lookupDone; }) || c->nativeSpec.rate == 0) {
        fail("The audio source \"" + wanted + "\" is not available.");
    }

    // Native rate and channel count always; the sample format only when we can read it, otherwise
    // the server hands us float.
    c->streamSpec = c->nativeSpec;
    auto readable = readableFormat(c->nativeSpec.format);
    if (!readable) c->streamSpec.format = PA_SAMPLE_FLOAT32NE;
    c->format = AudioFormat{double(c->streamSpec.rate), int(c->streamSpec.channels),
                            readable.value_or(AudioSampleFormat::float32), true};
    pa_threaded_mainloop_unlock(c->mainloop);
    connection_ = std::move(c);
}

AudioFormat PulseAudioSource::inputFormat() {
    connectLocked();
    return connection_->format;
}

std::string PulseAudioSource::resolvedSourceName() const { return connection_ ? connection_->sourceName : ""; }

void PulseAudioSource::installTap(int64_t bufferSize, TapBlock block) {
    std::lock_guard guard(tapMutex_);
    bufferFrames_ = bufferSize > 0 ? bufferSize : 1024;
    tap_ = std::move(block);
}

void PulseAudioSource::setFailureHandler(FailureBlock block) {
    std::lock_guard guard(tapMutex_);
    failureHandler_ = std::move(block);
}

void PulseAudioSource::removeTap() {
    std::lock_guard guard(tapMutex_);
    tap_ = nullptr;
    failureHandler_ = nullptr;
}

void PulseAudioSource::start() {
    connectLocked();
    Connection& c = *connection_;
    pa_threaded_mainloop_lock(c.mainloop);
    auto fail = [&](const std::string& message) {
        pa_threaded_mainloop_unlock(c.mainloop);
        disconnect();
        throw AudioSourceError(message);
    };
    if (c.stream) {
        pa_threaded_mainloop_unlock(c.mainloop);
        return;
    }
    c.stream = pa_stream_new(c.context, "Sorvano dictation", &c.streamSpec, nullptr);
    if (!c.stream) fail("Unable to record from the sound server: " + c.contextError());
    pa_stream_set_state_callback(c.stream, &Connection::streamSignal, &c);
    pa_stream_set_read_callback(c.stream, &Connection::read, &c);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(bufferFrames_ * int64_t(pa_frame_size(&c.streamSpec)));
    if (pa_stream_connect_record(c.stream, c.sourceName.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        fail("Unable to record from the sound server: " + c.contextError());
    }
    const bool ready = c.waitFor([&] {
        const pa_stream_state_t state = pa_stream_get_state(c.stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    if (!ready || pa_stream_get_state(c.stream) != PA_STREAM_READY) {
        fail("Unable to record from \"" + c.sourceName + "\": " + c.contextError());
    }
    c.recording = true;
    pa_threaded_mainloop_unlock(c.mainloop);
    Log::info("AudioCapture", "recording from PulseAudio source " + c.sourceName);
}

void PulseAudioSource::stop() { disconnect(); }

std::optional<int64_t> PulseAudioSource::stopAt(std::chrono::steady_clock::time_point requestedAt) {
    std::optional<int64_t> end;
    if (connection_) end = connection_->deliverUntil(requestedAt);
    disconnect();
    return end;
}

void PulseAudioSource::disconnect() { connection_.reset(); }

}  // namespace sorvano
