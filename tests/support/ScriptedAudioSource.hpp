#pragma once
// A stand-in microphone for capture and pipeline tests: the test decides its format and whether it
// starts, and plays buffers into the installed tap itself (from any thread, as a device would).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Audio/AudioInputSource.hpp"

namespace sorvano::test {

class ScriptedAudioSource final : public AudioInputSource {
public:
    struct Script {
        AudioFormat format{48000, 2, AudioSampleFormat::float32, true};
        bool failFormat = false;
        bool failStart = false;
        /// Counted on the thread that starts the source, which may be a capture worker.
        std::atomic<int> starts{0};
        /// Between a start and the next stop: the microphone is on.
        std::atomic<bool> running{false};
        bool tapInstalled = false;
        TapBlock tap;
        FailureBlock failureHandler;
        /// The source whose tap is installed: a source released late (by an abandoned pipeline build)
        /// must not take the tap of the one now recording.
        const void* tapOwner = nullptr;
        /// Runs inside stop(), on the caller's thread: a device that takes its time to stop.
        std::function<void()> onStop;
        /// Runs inside stopAt(), before it stops: the device delivering what was still on its way.
        std::function<void()> onStopAt;
        /// What stopAt() says of where the stop fell in the recording (nothing: it cannot tell).
        std::optional<int64_t> stopPosition;
        /// Runs inside start(), on the thread that starts the source: a device that takes its time to open.
        std::function<void()> onStart;

        /// Waits (without turning any event loop) until the source has been started `count` times.
        bool waitForStarts(int count, std::chrono::seconds limit = std::chrono::seconds(20)) {
            std::unique_lock lock(startMutex);
            return startCv.wait_for(lock, limit, [&] { return starts >= count; });
        }
        void countStart() {
            {
                std::lock_guard lock(startMutex);
                ++starts;
                running = true;
            }
            startCv.notify_all();
        }
        std::mutex startMutex;
        std::condition_variable startCv;

        /// Hands one buffer of 32-bit float samples (interleaved when there are several channels) to the
        /// tap, placed in the recording at `position` when given.
        void play(const std::vector<float>& samples, int64_t position = -1) {
            CapturedAudioBuffer buffer;
            buffer.format = format;
            buffer.framePosition = position;
            buffer.frameLength = static_cast<int64_t>(samples.size()) / std::max(1, format.channelCount);
            buffer.channelData.emplace_back(samples.size() * sizeof(float));
            std::memcpy(buffer.channelData[0].data(), samples.data(), buffer.channelData[0].size());
            if (tap) tap(std::move(buffer));
        }
        /// The device stops delivering on its own, as a sound server that goes away.
        void fail(const std::string& message) {
            if (failureHandler) failureHandler(message);
        }
    };

    explicit ScriptedAudioSource(Script& script) : s_(script) {}
    /// Keeps the script alive as long as the source: for sources that a worker may release after the test.
    explicit ScriptedAudioSource(std::shared_ptr<Script> script) : owned_(std::move(script)), s_(*owned_) {}

    AudioFormat inputFormat() override {
        if (s_.failFormat) throw AudioSourceError("no device");
        return s_.format;
    }
    void installTap(int64_t, TapBlock block) override {
        s_.tap = std::move(block);
        s_.tapInstalled = true;
        s_.tapOwner = this;
    }
    void setFailureHandler(FailureBlock block) override {
        if (s_.tapOwner == this || !s_.tapOwner) s_.failureHandler = std::move(block);
    }
    void removeTap() override {
        if (s_.tapOwner != this) return;
        s_.tap = nullptr;
        s_.failureHandler = nullptr;
        s_.tapInstalled = false;
        s_.tapOwner = nullptr;
    }
    void start() override {
        if (s_.onStart) s_.onStart();
        if (s_.failStart) throw AudioSourceError("device busy");
        s_.countStart();
    }
    void stop() override {
        if (s_.tapOwner == this || !s_.tapOwner) s_.running = false;
        if (s_.onStop) s_.onStop();
    }
    std::optional<int64_t> stopAt(std::chrono::steady_clock::time_point) override {
        if (s_.onStopAt) s_.onStopAt();
        stop();
        return s_.stopPosition;
    }

private:
    std::shared_ptr<Script> owned_;
    Script& s_;
};

}  // namespace sorvano::test
