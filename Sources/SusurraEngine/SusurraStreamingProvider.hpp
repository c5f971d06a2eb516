#pragma once
// Streaming recognition for Whisper models: the current utterance's audio is recognised again as a
// whole, at most once per update interval, and once more as the utterance's final text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/Clock.hpp"
#include "Shared/EngineInterfaces.hpp"
#include "Shared/SerialQueue.hpp"
#include "SusurraEngine/SusurraEngine.hpp"

namespace sorvano {

class SusurraStreamingProvider final : public StreamingProvider {
public:
    /// The window holds at most 30 s of audio at 16 kHz.
    static constexpr int64_t maxWindowSamples = 480'000;
    static constexpr int64_t maxConsecutiveFailures = 3;

    /// `updateIntervalMs` below 0 counts as 0. `clock` drives the update throttle.
    SusurraStreamingProvider(std::shared_ptr<SusurraTextTranscribing> engine, int64_t updateIntervalMs,
                             double sampleRate, const std::string& queueLabel,
                             const Clock& clock = SystemClock::shared());
    /// Recognitions still queued are skipped; work handed to afterPendingInference() still runs.
    ~SusurraStreamingProvider() override;

    void feed(const SampleArray& samples, bool isSpeechActive) override;
    void finalizeCurrentUtterance() override;
    void reset() override;
    void afterPendingInference(std::function<void()> work) override;
    /// The last utterance's final text. Absent while a newer utterance is under way (cleared in queue
    /// order when it begins), after reset(), when the final text was empty, and when the utterance
    /// outgrew the window, so that its text would stand for its last 30 s only.
    std::optional<std::string> completedTranscript() override;

    double sampleRate() const { return sampleRate_; }

private:
    struct Snapshot {
        SampleArray audio;
        uint64_t generation = 0;
        bool isFinal = false;
        /// The utterance had outgrown the window when the snapshot was taken.
        bool truncated = false;
    };

    void appendAudioSamplesLocked(const SampleArray& samples);
    SampleArray currentAudioSnapshotLocked() const;
    int64_t bufferedAudioSampleCountLocked() const;
    void clearAudioBufferLocked();
    void compactAudioBufferIfNeededLocked();
    void scheduleTranscription(Snapshot snapshot);
    void scheduleTranscriptClear(uint64_t generation);
    void recognise(const Snapshot& snapshot);
    void handleFailure(const Snapshot& snapshot, std::exception_ptr error);
    uint64_t nowNs() const;

    std::shared_ptr<SusurraTextTranscribing> engine;
    const Clock& clock_;
    std::mutex lock;
    double sampleRate_;
    int64_t updateIntervalMs;

    SampleArray audioBuffer;
    int64_t audioBufferHeadIndex = 0;
    uint64_t generation = 0;
    uint64_t revision = 0;
    bool isSpeechActive = false;
    uint64_t lastTranscribeTimeNs = 0;
    std::string lastCompletedTranscript;
    bool pendingTranscription = false;
    int64_t consecutiveFailures = 0;
    bool streamingDisabled = false;
    /// Samples of the current utterance have been taken in and its speech has not ended yet.
    bool utteranceOpen = false;
    /// The window dropped samples of the current utterance.
    bool utteranceTruncated = false;

    /// Cleared when the provider goes away, so recognitions still queued do nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    /// Last member: destroyed first, it finishes its queue while everything above still exists.
    SerialQueue inferenceQueue;
};

}  // namespace sorvano
