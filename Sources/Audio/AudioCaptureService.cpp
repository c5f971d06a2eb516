#include "Audio/AudioCaptureService.hpp"

#include <algorithm>
#include <cstdio>
#include <future>

#include "Audio/PulseAudioSource.hpp"
#include "Shared/Logger.hpp"
#include "Shared/StringFormat.hpp"

namespace sorvano {
namespace {

const char* caseName(AudioCaptureService::CaptureError::Case which) {
    using Case = AudioCaptureService::CaptureError::Case;
    switch (which) {
        case Case::converterUnavailable: return "converterUnavailable";
        case Case::engineNotRunning: return "engineNotRunning";
        case Case::conversionFailed: return "conversionFailed";
        case Case::inputFormatUnavailable: return "inputFormatUnavailable";
    }
    return "unknown";
}

}  // namespace

AudioCaptureService::CaptureError::CaptureError(Case which)
    : ReportableError("CaptureError", caseName(which), description(which)), case_(which) {}

std::string AudioCaptureService::CaptureError::description(Case which) {
    switch (which) {
        case Case::converterUnavailable: return "Audio conversion unavailable for current input format.";
        case Case::engineNotRunning: return "Audio engine failed to start.";
        case Case::conversionFailed: return "Audio conversion failed.";
        case Case::inputFormatUnavailable: return "Unable to create mono input format from current audio device.";
    }
    return "";
}

AudioCaptureService::AudioCaptureService(int64_t chunkSize, std::shared_ptr<MainThreadExecutor> executor,
                                         std::unique_ptr<AudioInputSource> source, const Clock& clock)
    : executor_(std::move(executor)),
      audioEngine_(source ? std::move(source) : std::make_unique<PulseAudioSource>()),
      clock_(clock),
      chunkSize_(chunkSize),
      processingQueue_(std::make_unique<SerialQueue>(queueLabel)) {}

AudioCaptureService::~AudioCaptureService() {
    // The owner should have stopped capture; if not, nothing may reach a half-destroyed service.
    *alive_ = false;
    processingQueue_->waitUntilIdle();  // a start under way is not racing the teardown below
    audioEngine_->removeTap();
    audioEngine_->stop();
    setShouldProcessAudio(false);
    processingQueue_.reset();
}

bool AudioCaptureService::isCapturing() const { return isCapturing_; }
float AudioCaptureService::audioLevel() const { return audioLevel_; }
int64_t AudioCaptureService::chunkSize() const { return chunkSize_; }
void AudioCaptureService::setChunkSize(int64_t chunkSize) { chunkSize_ = chunkSize; }
const AudioCaptureService::ChunkHandler& AudioCaptureService::onAudioChunk() const { return onAudioChunk_; }
void AudioCaptureService::setOnAudioChunk(ChunkHandler handler) { onAudioChunk_ = std::move(handler); }
const AudioCaptureService::LossHandler& AudioCaptureService::onCaptureLost() const { return onCaptureLost_; }
void AudioCaptureService::setOnCaptureLost(LossHandler handler) { onCaptureLost_ = std::move(handler); }

bool AudioCaptureService::shouldProcessAudio() const {
    std::lock_guard guard(lifecycleLock_);
    return shouldProcessAudio_;
}

void AudioCaptureService::setShouldProcessAudio(bool value) {
    std::lock_guard guard(lifecycleLock_);
    shouldProcessAudio_ = value;
}

void AudioCaptureService::publish(std::function<void()> notification) {
    if (executor_) executor_->post(std::move(notification));
}

void AudioCaptureService::setIsCapturing(bool value) {
    isCapturing_ = value;
    publish([this, alive = alive_, value] {
        if (*alive && onIsCapturingChange) onIsCapturingChange(value);
    });
}

void AudioCaptureService::setAudioLevel(float value) {
    audioLevel_ = value;
    publish([this, alive = alive_, value] {
        if (*alive && onAudioLevelChange) onAudioLevelChange(value);
    });
}

void AudioCaptureService::startCapture() {
    if (isCapturing_) return;
    prepareRecording();
    try {
        openDevice();
    } catch (...) {
        undoStart();
        throw;
    }
    setIsCapturing(true);
}

void AudioCaptureService::startCaptureInBackground(std::function<void(std::exception_ptr)> onFailure,
                                                   std::function<void()> beforeStart) {
    auto open = [this, alive = alive_, onFailure = std::move(onFailure)] {
        if (!*alive) return;
        try {
            openDevice();
        } catch (...) {
            undoStart();
            if (onFailure) onFailure(std::current_exception());
            return;
        }
        setIsCapturing(true);
    };
    bool behindStop = false;
    {
        std::lock_guard guard(lifecycleLock_);
        behindStop = stopsQueued_ > 0;
    }
    if (behindStop) {
        // The stop still owns the buffers and the tap: this start follows it on the queue.
        processingQueue_->async([this, alive = alive_, beforeStart = std::move(beforeStart), open = std::move(open)] {
            if (!*alive) return;
            if (beforeStart) beforeStart();
            prepareRecording();
            open();
        });
        return;
    }
    if (isCapturing_) return;
    if (beforeStart) beforeStart();
    // The tap goes in now: whatever the device delivers queues behind the device's start below, so
    // nothing from the first buffer on is lost while the caller is already back at its own work.
    prepareRecording();
    processingQueue_->async(std::move(open));
}

void AudioCaptureService::stopCaptureInBackground(std::function<void(SampleArray)> onStopped) {
    const auto requestedAt = std::chrono::steady_clock::now();
    std::lock_guard guard(lifecycleLock_);
    ++stopsQueued_;
    // Under the lock the tap takes to queue a buffer: none is queued behind this job, so every
    // buffer it handed over before the release is in the recording. What it hands over from now on
    // is held for the job, which keeps of it what the device captured before the release.
    tapQueues_ = false;
    processingQueue_->async([this, alive = alive_, requestedAt, onStopped = std::move(onStopped)] {
        if (!*alive) return;
        SampleArray recording = finishStop(requestedAt);
        if (onStopped) onStopped(std::move(recording));
        // The callback may have let go of the service's last owner (its hand-over to the main thread
        // refused at quit): then this job outlived the service and must not touch it.
        if (!*alive) return;
        std::lock_guard guard(lifecycleLock_);
        --stopsQueued_;
    });
}

void AudioCaptureService::prepareRecording() {
    {
        std::lock_guard guard(bufferLock_);
        chunkBuffer_.reset();
        fullCaptureBuffer_.reset();
    }
    nonFiniteReported_ = false;
    {
        std::lock_guard guard(lifecycleLock_);
        shouldProcessAudio_ = true;
        tapQueues_ = true;
        lossReported_ = false;
        lateBuffers_.clear();
    }

    // The tap runs on the source's real-time thread: it only reads the switches and queues the buffer.
    audioEngine_->installTap(tapBufferFrames, [this, alive = alive_](CapturedAudioBuffer&& buffer) {
        if (!*alive) return;
        std::lock_guard guard(lifecycleLock_);
        if (!shouldProcessAudio_) return;
        if (!tapQueues_) {
            // A busy machine reads the device late: this may still be speech from before the release.
            lateBuffers_.push_back(std::move(buffer));
            return;
        }
        processingQueue_->async([this, alive, buffer = std::move(buffer)] {
            if (*alive) processAudioBuffer(buffer);
        });
    });
    // Queued like a buffer: the loss is told after everything the device delivered before it.
    audioEngine_->setFailureHandler([this, alive = alive_](const std::string& message) {
        if (!*alive) return;
        std::lock_guard guard(lifecycleLock_);
        if (!recordingLocked()) return;
        processingQueue_->async([this, alive, message] {
            if (*alive) reportCaptureLost(message);
        });
    });
    tapInstalled_ = true;
}

void AudioCaptureService::openDevice() {
    const AudioFormat native = audioEngine_->inputFormat();
    if (!(native.sampleRate > 0) || native.channelCount < 1) {
        throw CaptureError(CaptureError::Case::inputFormatUnavailable);
    }
    AudioFormat converterInput{native.sampleRate, 1, AudioSampleFormat::float32, false};
    auto converter = Resampler::make(converterInput.sampleRate, targetFormat_.sampleRate);
    if (!converter) throw CaptureError(CaptureError::Case::converterUnavailable);
    converter_ = std::move(converter);
    converterInputFormat_ = converterInput;

    char line[200];
    std::snprintf(line, sizeof line,
                  "input format sampleRate=%.0f channels=%d commonFormat=%ld interleaved=%d converter-input channels=1",
                  native.sampleRate, native.channelCount, static_cast<long>(native.sampleFormat),
                  native.interleaved ? 1 : 0);
    Log::info("AudioCapture", line);
    audioEngine_->start();
}

void AudioCaptureService::undoStart() {
    if (tapInstalled_) {
        audioEngine_->removeTap();
        tapInstalled_ = false;
    }
    converter_.reset();
    converterInputFormat_.reset();
    setShouldProcessAudio(false);
}

SampleArray AudioCaptureService::stopCapture() {
    std::promise<SampleArray> stopped;
    auto recording = stopped.get_future();
    stopCaptureInBackground([&stopped](SampleArray samples) { stopped.set_value(std::move(samples)); });
    return recording.get();
}

SampleArray AudioCaptureService::finishStop(std::chrono::steady_clock::time_point requestedAt) {
    // A device that runs hands over, through the tap, what it captured up to the request and had not
    // yet delivered, and says where in the recording the request fell.
    std::optional<int64_t> end;
    if (converter_) {
        end = audioEngine_->stopAt(requestedAt);
    } else {
        audioEngine_->stop();
    }
    if (tapInstalled_) {
        audioEngine_->removeTap();
        tapInstalled_ = false;
    }
    std::vector<CapturedAudioBuffer> late;
    {
        std::lock_guard guard(lifecycleLock_);
        late.swap(lateBuffers_);
    }
    // Only what lies before the request is the recording's; a device that cannot place its buffers
    // has none of them.
    int64_t lateFrames = 0;
    int64_t keptFrames = 0;
    for (CapturedAudioBuffer& buffer : late) {
        lateFrames += buffer.frameLength;
        if (!end || buffer.framePosition < 0) continue;
        buffer.frameLength = std::clamp<int64_t>(*end - buffer.framePosition, 0, buffer.frameLength);
        keptFrames += buffer.frameLength;
        if (buffer.frameLength > 0) processAudioBuffer(buffer);
    }
    if (lateFrames > 0 && converter_) {
        const double rate = converter_->inputRate();
        Log::info("AudioCapture",
                  formatString("%.0f ms of audio came after the stop was asked for, %.0f ms of it from before",
                               1000.0 * double(lateFrames) / rate, 1000.0 * double(keptFrames) / rate));
    }
    // What the resampler's filter still holds is part of the recording.
    if (converter_ && shouldProcessAudio()) {
        SampleArray tail;
        if (converter_->flush(tail)) processConvertedSamples(tail);
    }
    setShouldProcessAudio(false);
    converter_.reset();
    converterInputFormat_.reset();

    SampleArray result;
    {
        std::lock_guard guard(bufferLock_);
        result = keepsWholeCapture_ ? fullCaptureBuffer_.drain() : chunkBuffer_.drain();
        chunkBuffer_.reset();
    }
    if (isCapturing_) setIsCapturing(false);
    setAudioLevel(0);
    return result;
}

void AudioCaptureService::processAudioBuffer(const CapturedAudioBuffer& buffer) {
    if (!shouldProcessAudio() || !converter_ || !converterInputFormat_) return;
    SampleArray mono = monoSamples(buffer);
    if (mono.empty()) return;
    // Replaced before the resampler: one NaN would spread through its filter into every later sample.
    if (replaceNonFiniteSamples(mono.data(), mono.size()) > 0 && !nonFiniteReported_) {
        nonFiniteReported_ = true;
        Log::warning("AudioCapture", "the input delivered samples that are not finite numbers; they are recorded as silence");
    }
    SampleArray converted;
    converted.reserve(converter_->outputCapacity(mono.size()));
    if (!converter_->process(mono.data(), mono.size(), converted)) return;
    if (!converted.empty()) processConvertedSamples(converted);
}

void AudioCaptureService::reportCaptureLost(const std::string& message) {
    {
        // A stop queued since the loss has ended this capture already.
        std::lock_guard guard(lifecycleLock_);
        if (!recordingLocked() || lossReported_) return;
        lossReported_ = true;
    }
    if (onCaptureLost_) onCaptureLost_(std::make_exception_ptr(AudioSourceError(message)));
}

void AudioCaptureService::processConvertedSamples(const SampleArray& samples) {
    if (samples.empty()) return;
    if (!shouldProcessAudio() && isCapturing_) return;  // capture is being stopped

    std::vector<SampleArray> chunks;
    {
        std::lock_guard guard(bufferLock_);
        if (keepsWholeCapture_) fullCaptureBuffer_.append(samples);
        chunkBuffer_.append(samples);
        while (auto chunk = chunkBuffer_.popFirst(chunkSize_)) chunks.push_back(std::move(*chunk));
    }
    setAudioLevel(levelMeter_.normalizedLevel(samples));

    for (auto& chunk : chunks) {
        if (!onAudioChunk_) continue;
        onAudioChunk_(AudioChunk{std::move(chunk), targetFormat_.sampleRate, clock_.now()});
    }
}

}  // namespace sorvano
