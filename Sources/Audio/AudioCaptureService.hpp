#pragma once
// Records the microphone and turns it into 16 kHz mono float chunks of a fixed size, the whole
// recording, and an input level for the recording overlay.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Audio/AudioBuffer.hpp"
#include "Audio/AudioFormat.hpp"
#include "Audio/AudioInputSource.hpp"
#include "Audio/AudioLevelMeter.hpp"
#include "Audio/Resampler.hpp"
#include "Shared/Clock.hpp"
#include "Shared/MainThreadExecutor.hpp"
#include "Shared/PipelineTypes.hpp"
#include "Shared/ReportableError.hpp"
#include "Shared/SerialQueue.hpp"

namespace sorvano {

class AudioCaptureService {
public:
    class CaptureError : public ReportableError {
    public:
        enum class Case { converterUnavailable, engineNotRunning, conversionFailed, inputFormatUnavailable };
        explicit CaptureError(Case which);
        Case which() const { return case_; }
        static std::string description(Case which);

    private:
        Case case_;
    };

    using ChunkHandler = std::function<void(const AudioChunk&)>;
    using LossHandler = std::function<void(std::exception_ptr)>;

    /// `executor` receives the level and capturing-state notifications (none when absent); `source`
    /// defaults to the PulseAudio default source.
    explicit AudioCaptureService(int64_t chunkSize, std::shared_ptr<MainThreadExecutor> executor = nullptr,
                                 std::unique_ptr<AudioInputSource> source = nullptr,
                                 const Clock& clock = SystemClock::shared());
    virtual ~AudioCaptureService();
    AudioCaptureService(const AudioCaptureService&) = delete;
    AudioCaptureService& operator=(const AudioCaptureService&) = delete;

    virtual bool isCapturing() const;
    virtual float audioLevel() const;
    virtual int64_t chunkSize() const;
    virtual void setChunkSize(int64_t chunkSize);
    virtual const ChunkHandler& onAudioChunk() const;
    /// Set before capture starts; runs on the capture queue for every chunk.
    virtual void setOnAudioChunk(ChunkHandler handler);
    virtual const LossHandler& onCaptureLost() const;
    /// Set before capture starts; runs on the capture queue, once, when the device stops delivering
    /// on its own while capturing (an AudioSourceError saying why), after every chunk it delivered
    /// before. Capture is then still on: the owner stops it, as after a release. A stop asked for
    /// before the loss is seen wins, and the loss is not reported.
    virtual void setOnCaptureLost(LossHandler handler);

    /// Starts the microphone; does nothing while capturing. Throws CaptureError or AudioSourceError.
    virtual void startCapture();
    /// Starts the microphone on the capture queue and returns at once: opening a device can take a
    /// sound server's round trips. A failure goes to `onFailure` on the capture queue, with nothing
    /// left recording. What the device delivers from its start on is recorded as with startCapture.
    /// `beforeStart` runs first, in order with the chunks and stops before it: on the caller's thread
    /// when nothing is queued, else on the capture queue behind the stop still under way.
    virtual void startCaptureInBackground(std::function<void(std::exception_ptr)> onFailure,
                                          std::function<void()> beforeStart = nullptr);
    /// Stops the microphone on the capture queue, behind a start under way and the chunks already
    /// delivered, and returns at once; `onStopped` gets there what stopCapture would return.
    virtual void stopCaptureInBackground(std::function<void(SampleArray)> onStopped);
    /// Stops the microphone (after a start under way has finished) and returns the whole recording at 16 kHz (without the whole capture kept:
    /// only the samples not yet handed out in a chunk). Must not be called from the capture queue: it
    /// waits for the work already queued there.
    virtual SampleArray stopCapture();
    /// Whether the whole recording is kept for stopCapture (the default). A consumer that takes every
    /// chunk as it comes turns it off, so a long capture does not build up in memory. Set before starting.
    void setKeepsWholeCapture(bool keeps) { keepsWholeCapture_ = keeps; }
    /// Samples already at 16 kHz mono: appended to the recording, cut into chunks, level updated.
    virtual void processConvertedSamples(const SampleArray& samples);

    const AudioFormat& targetFormat() const { return targetFormat_; }

    /// Observers of the two published values, called through the executor (on the main thread).
    std::function<void(bool)> onIsCapturingChange;
    std::function<void(float)> onAudioLevelChange;

    static constexpr const char* queueLabel = "com.sorvano.audio.capture";
    static constexpr int64_t tapBufferFrames = 1024;

private:
    void prepareRecording();
    /// The stop itself, on the capture queue: everything the tap queued before it is in the recording,
    /// and of what it held since, what the device captured before `requestedAt`.
    SampleArray finishStop(std::chrono::steady_clock::time_point requestedAt);
    /// Reads the device's format, makes the converter and starts the device; throws on failure.
    void openDevice();
    void undoStart();
    void processAudioBuffer(const CapturedAudioBuffer& buffer);
    void reportCaptureLost(const std::string& message);
    /// Capturing, with no stop asked for (lifecycleLock_ held).
    bool recordingLocked() const { return shouldProcessAudio_ && tapQueues_; }
    bool shouldProcessAudio() const;
    void setShouldProcessAudio(bool value);
    void setIsCapturing(bool value);
    void setAudioLevel(float value);
    void publish(std::function<void()> notification);

    std::shared_ptr<MainThreadExecutor> executor_;
    std::unique_ptr<AudioInputSource> audioEngine_;
    const Clock& clock_;
    std::unique_ptr<Resampler> converter_;
    AudioLevelMeter levelMeter_;
    AudioBuffer chunkBuffer_;
    AudioBuffer fullCaptureBuffer_;
    std::mutex bufferLock_;
    mutable std::mutex lifecycleLock_;
    bool shouldProcessAudio_ = false;
    bool tapQueues_ = false;  // cleared by a stop: the tap queues nothing behind the stop's job
    std::vector<CapturedAudioBuffer> lateBuffers_;  // what the tap held for the stop since
    bool lossReported_ = false;  // once per capture
    int64_t stopsQueued_ = 0;
    bool tapInstalled_ = false;
    bool nonFiniteReported_ = false;
    bool keepsWholeCapture_ = true;  // once per capture; touched only on the processing queue and before it starts
    std::optional<AudioFormat> converterInputFormat_;
    std::atomic<bool> isCapturing_{false};
    std::atomic<float> audioLevel_{0};
    AudioFormat targetFormat_ = monoFloat16kFormat();
    int64_t chunkSize_;
    ChunkHandler onAudioChunk_;
    LossHandler onCaptureLost_;
    // Queued jobs check this before touching the service, which may be gone by the time they run.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    // Last member: destroyed first, while everything its jobs touch is still alive.
    std::unique_ptr<SerialQueue> processingQueue_;
};

}  // namespace sorvano
