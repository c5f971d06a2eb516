#pragma once
// Engines, scorers and a capture stand-in for the pipeline suites, and a way to wait for queued work.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioCaptureService.hpp"
#include "Shared/EngineInterfaces.hpp"
#include "Shared/MainThreadExecutor.hpp"

namespace sorvano::test {

/// Holds engine calls while closed.
class Gate {
public:
    void close() {
        std::lock_guard guard(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock guard(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(guard, [this] { return open_; });
        --waiting_;
    }
    /// Waits until a call is held at the gate.
    bool waitForArrival(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock guard(mutex_);
        return cv_.wait_for(guard, limit, [this] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
};

/// A batch and chunk engine whose answers and failures the test scripts.
class ScriptedEngine : public ASRTranscribing, public ASRStreamingTranscribing {
public:
    struct ChunkCall {
        SampleArray audio;
        StreamingContext context;
    };

    /// Batch text for the given audio; default "batch:<samples>".
    std::function<std::string(const SampleArray&)> batchText = [](const SampleArray& audio) {
        return "batch:" + std::to_string(audio.size());
    };
    /// Chunk text; default "w<chunk index>". Throwing from it makes the chunk fail.
    std::function<std::string(const SampleArray&, const StreamingContext&)> chunkText =
        [](const SampleArray&, const StreamingContext& context) { return "w" + std::to_string(context.chunkIndex); };
    std::atomic<bool> failBatch{false};
    Gate batchGate;
    Gate chunkGate;

    TranscriptionResult transcribe(const SampleArray& audio) override {
        batchGate.pass();
        {
            std::lock_guard guard(mutex_);
            batchCalls_.push_back(audio);
        }
        if (failBatch) throw std::runtime_error("engine failed");
        return TranscriptionResult{batchText(audio), {}, true, 12345};
    }
    PartialResult transcribeChunk(const SampleArray& audio, const StreamingContext& context) override {
        chunkGate.pass();
        {
            std::lock_guard guard(mutex_);
            chunkCalls_.push_back({audio, context});
        }
        return PartialResult{chunkText(audio, context), false, 1, 0.1, 0.2, 0.3};
    }
    void resetStreamingState() override { ++streamingResets; }

    std::vector<SampleArray> batchCalls() {
        std::lock_guard guard(mutex_);
        return batchCalls_;
    }
    std::vector<ChunkCall> chunkCalls() {
        std::lock_guard guard(mutex_);
        return chunkCalls_;
    }
    std::atomic<int> streamingResets{0};

private:
    std::mutex mutex_;
    std::vector<SampleArray> batchCalls_;
    std::vector<ChunkCall> chunkCalls_;
};

/// Only the batch interface.
class BatchOnlyEngine final : public ASRTranscribing {
public:
    TranscriptionResult transcribe(const SampleArray& audio) override {
        return TranscriptionResult{"batch:" + std::to_string(audio.size()), {}, true, 0};
    }
};

/// Scores a frame by its loudest sample: frames of 1.0 are speech, frames of 0 silence.
class PeakScorer final : public VADScoring {
public:
    float speechProbability(const SampleArray& chunk) override {
        ++frames;
        float peak = 0;
        for (float v : chunk) peak = std::max(peak, std::fabs(v));
        return peak;
    }
    void reset() override { ++resets; }
    std::optional<std::string> lastFailure() const override {
        std::lock_guard lock(failureLock);
        return failure;
    }
    void setFailure(std::optional<std::string> text) {
        std::lock_guard lock(failureLock);
        failure = std::move(text);
    }
    std::atomic<int> frames{0};
    std::atomic<int> resets{0};

private:
    mutable std::mutex failureLock;
    std::optional<std::string> failure;  // what every frame's scoring reports, when set
};

/// A capture service that records nothing itself: the test hands chunks to the pipeline through the
/// installed chunk handler and decides what stopping returns.
class StubCaptureService final : public AudioCaptureService {
public:
    explicit StubCaptureService(int64_t chunkSize = 512) : AudioCaptureService(chunkSize) {}
    void startCapture() override {
        ++starts;
        if (failStart) throw std::runtime_error("microphone refused");
    }
    /// Starts and stops at once, on the caller's thread, so a test knows the outcome when start or
    /// stop returns.
    void startCaptureInBackground(std::function<void(std::exception_ptr)> onFailure,
                                  std::function<void()> beforeStart) override {
        if (beforeStart) beforeStart();
        try {
            startCapture();
        } catch (...) {
            onFailure(std::current_exception());
        }
    }
    void stopCaptureInBackground(std::function<void(SampleArray)> onStopped) override { onStopped(stopCapture()); }
    SampleArray stopCapture() override {
        ++stops;
        return std::move(recording);
    }
    void deliver(const AudioChunk& chunk) {
        recording.insert(recording.end(), chunk.samples.begin(), chunk.samples.end());
        onAudioChunk()(chunk);
    }

    bool failStart = false;
    int starts = 0;
    int stops = 0;
    SampleArray recording;
};

/// Blocks until `pred` holds, pumping the executor; false after the limit. A condition on another
/// thread's state (the pipeline reads idle) may come true just after that thread posted its last
/// notifications, so the executor is pumped once more after it holds: whatever was posted before it
/// came true has run when this returns.
inline bool pumpUntil(ManualExecutor& executor, const std::function<bool()>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        executor.pump();
        if (pred()) {
            executor.pump();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// Waits until every job already queued on the provider has run.
inline void drain(StreamingProvider& provider) {
    std::promise<void> done;
    provider.afterPendingInference([&done] { done.set_value(); });
    done.get_future().wait();
}

inline SampleArray speechFrames(size_t frames) { return SampleArray(frames * 512, 1.0f); }
inline SampleArray silenceFrames(size_t frames) { return SampleArray(frames * 512, 0.0f); }

}  // namespace sorvano::test
