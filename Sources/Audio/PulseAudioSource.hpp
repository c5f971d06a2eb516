#pragma once
// The microphone through the PulseAudio API: the default source, or a source chosen by name.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Audio/AudioInputSource.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace sorvano {

class PulseAudioSource final : public AudioInputSource {
public:
    /// `sourceName` absent means the server's default source. The server is the one the PulseAudio
    /// client library finds (PULSE_SERVER, the user's runtime folder); no daemon is ever spawned.
    explicit PulseAudioSource(std::optional<std::string> sourceName = std::nullopt);
    ~PulseAudioSource() override;

    AudioFormat inputFormat() override;
    void installTap(int64_t bufferSize, TapBlock block) override;
    void setFailureHandler(FailureBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    /// Asks the server where the recording stood at `requestedAt` and reads on to there.
    std::optional<int64_t> stopAt(std::chrono::steady_clock::time_point requestedAt) override;

    /// The name of the source in use once connected (the default source's real name).
    std::string resolvedSourceName() const;

private:
    struct Connection;
    void connectLocked();
    void deliver(CapturedAudioBuffer&& buffer);
    void reportFailure(const std::string& message);
    void disconnect();

    std::optional<std::string> requestedSource_;
    std::unique_ptr<Connection> connection_;
    int64_t bufferFrames_ = 1024;

    mutable std::mutex tapMutex_;
    TapBlock tap_;
    FailureBlock failureHandler_;
};

}  // namespace sorvano
