#pragma once
// A microphone source: reports its native format and hands out buffers of raw samples on its own
// real-time thread through an installed tap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Audio/AudioFormat.hpp"
#include "Shared/ReportableError.hpp"

namespace sorvano {

/// The sound server or device failed: its own message.
class AudioSourceError : public ReportableError {
public:
    explicit AudioSourceError(const std::string& message) : ReportableError("AudioSource", "failed", message) {}
};

class AudioInputSource {
public:
    /// Receives each captured buffer on the source's thread; it must only hand the buffer on.
    using TapBlock = std::function<void(CapturedAudioBuffer&& buffer)>;
    /// Told, on the source's thread, why a started source stopped delivering on its own (the sound
    /// server went away, the device was removed); it must only hand the news on. Buffers delivered
    /// before it are the last of the recording.
    using FailureBlock = std::function<void(const std::string& message)>;

    virtual ~AudioInputSource() = default;
    /// The device's native format. May connect to the sound server; throws AudioSourceError.
    virtual AudioFormat inputFormat() = 0;
    /// Buffers of about `bufferSize` frames go to `block` once started.
    virtual void installTap(int64_t bufferSize, TapBlock block) = 0;
    /// Set with the tap; a source that cannot fail on its own never calls it.
    virtual void setFailureHandler(FailureBlock block) { (void)block; }
    /// After this returns neither the tap nor the failure handler is called again.
    virtual void removeTap() = 0;
    /// Starts delivering; throws AudioSourceError when the device cannot be started.
    virtual void start() = 0;
    /// Stops delivering and lets go of the device and every thread of the source.
    virtual void stop() = 0;
    /// Stops a started source as stop() does, for a stop asked for at `requestedAt`, a moment that may
    /// be well past: first the tap gets, however late, what the device had captured by then and not yet
    /// delivered, waiting a bounded time for what is still on its way. Returns the recording's length
    /// at that moment in frames, as the buffers' framePosition counts them; nothing when the source
    /// cannot tell, and then no buffer delivered after `requestedAt` is the recording's.
    virtual std::optional<int64_t> stopAt(std::chrono::steady_clock::time_point requestedAt) {
        (void)requestedAt;
        stop();
        return std::nullopt;
    }
};

}  // namespace sorvano
