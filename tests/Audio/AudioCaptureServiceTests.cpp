#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "Audio/AudioCaptureService.hpp"
#include "ScriptedAudioSource.hpp"
#include "Shared/Logger.hpp"

using namespace sorvano;
using sorvano::test::ScriptedAudioSource;

namespace {

// 1024 frames of interleaved stereo float: a tone in the right channel, a faint one in the left.
CapturedAudioBuffer stereoBuffer(const AudioFormat& format, size_t& phase) {
    const size_t frames = 1024;
    std::vector<float> data(frames * 2);
    for (size_t i = 0; i < frames; ++i, ++phase) {
        const float s = float(std::sin(2 * M_PI * 440 * double(phase) / format.sampleRate));
        data[2 * i] = 0.01f * s;
        data[2 * i + 1] = 0.5f * s;
    }
    CapturedAudioBuffer buffer;
    buffer.format = format;
    buffer.frameLength = frames;
    buffer.channelData.emplace_back(data.size() * sizeof(float));
    std::memcpy(buffer.channelData[0].data(), data.data(), buffer.channelData[0].size());
    return buffer;
}

SampleArray rampFrom(size_t n, float from) {
    SampleArray s(n);
    for (size_t i = 0; i < n; ++i) s[i] = from + float(i);
    return s;
}

struct Harness {
    ScriptedAudioSource::Script script;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    ManualClock clock{1000};
    std::unique_ptr<AudioCaptureService> service;
    std::mutex mutex;
    std::vector<AudioChunk> chunks;
    std::vector<std::thread::id> chunkThreads;

    explicit Harness(int64_t chunkSize) {
        service = std::make_unique<AudioCaptureService>(chunkSize, executor,
                                                        std::make_unique<ScriptedAudioSource>(script), clock);
        service->setOnAudioChunk([this](const AudioChunk& chunk) {
            std::lock_guard guard(mutex);
            chunks.push_back(chunk);
            chunkThreads.push_back(std::this_thread::get_id());
        });
    }
};

}  // namespace

TEST(AudioCaptureService, CutsChunksAndKeepsTheRemainderInTheRecording) {
    Harness h(512);
    h.service->processConvertedSamples(rampFrom(1000, 0));
    ASSERT_EQ(h.chunks.size(), 1u);
    EXPECT_EQ(h.chunks[0].samples, rampFrom(512, 0));
    EXPECT_EQ(h.chunks[0].sampleRate, 16000);
    EXPECT_EQ(h.chunks[0].timestamp, 1000);

    h.service->processConvertedSamples(rampFrom(500, 1000));
    ASSERT_EQ(h.chunks.size(), 2u);
    EXPECT_EQ(h.chunks[1].samples, rampFrom(512, 512));  // the 488 left over come first

    const SampleArray recording = h.service->stopCapture();
    EXPECT_EQ(recording, rampFrom(1500, 0));  // the last 476 never became a chunk, but they were recorded
    EXPECT_EQ(h.chunks.size(), 2u);
}

TEST(AudioCaptureService, NoChunksWithoutAPositiveChunkSize) {
    for (int64_t size : {0, -5}) {
        Harness h(size);
        std::vector<float> levels;
        h.service->onAudioLevelChange = [&](float level) { levels.push_back(level); };
        h.service->processConvertedSamples(SampleArray(3000, 0.1f));
        EXPECT_TRUE(h.chunks.empty());
        EXPECT_NEAR(h.service->audioLevel(), 0.6667f, 1e-3);
        EXPECT_EQ(h.service->stopCapture().size(), 3000u);
        h.executor->pump();
        ASSERT_FALSE(levels.empty());
        EXPECT_NEAR(levels.front(), 0.6667f, 1e-3);
        EXPECT_EQ(levels.back(), 0.0f);  // stopping resets the level
    }
}

TEST(AudioCaptureService, ConvertsLoudestChannelToSixteenKilohertzOnTheCaptureQueue) {
    Harness h(512);
    std::vector<bool> capturingChanges;
    std::vector<float> levels;
    h.service->onIsCapturingChange = [&](bool value) { capturingChanges.push_back(value); };
    h.service->onAudioLevelChange = [&](float value) { levels.push_back(value); };
    ScopedLogCapture log;
    h.service->startCapture();
    EXPECT_TRUE(h.service->isCapturing());
    EXPECT_TRUE(log.contains("[AudioCapture] input format sampleRate=48000 channels=2 commonFormat=1 interleaved=1 "
                             "converter-input channels=1"));

    // A second real-time thread plays the device: one second of audio in 1024-frame buffers.
    std::thread device([&] {
        size_t phase = 0;
        for (int i = 0; i < 47; ++i) h.script.tap(stereoBuffer(h.script.format, phase));
    });
    device.join();
    const SampleArray recording = h.service->stopCapture();
    EXPECT_FALSE(h.service->isCapturing());
    EXPECT_FALSE(h.script.tapInstalled);

    // 47 * 1024 frames at 48 kHz are 16042.67 samples at 16 kHz; stopping pushes out the filter's tail.
    EXPECT_NEAR(double(recording.size()), 16042.67, 2);
    float peak = 0;
    for (size_t i = 1000; i < recording.size(); ++i) peak = std::max(peak, std::fabs(recording[i]));
    EXPECT_NEAR(peak, 0.5f, 0.02f);  // the right channel, not a mix

    std::lock_guard guard(h.mutex);
    EXPECT_EQ(h.chunks.size(), recording.size() / 512);
    for (auto id : h.chunkThreads) EXPECT_NE(id, std::this_thread::get_id());
    h.executor->pump();
    EXPECT_EQ(capturingChanges, (std::vector<bool>{true, false}));
    ASSERT_GE(levels.size(), 2u);
    EXPECT_NEAR(levels[levels.size() / 2], AudioLevelMeter{}.normalizedLevel(SampleArray(100, 0.5f / float(M_SQRT2))),
                0.02);
}

TEST(AudioCaptureService, AudioQueuedBeforeStopIsInTheRecording) {
    Harness h(512);
    h.script.format = AudioFormat{16000, 1, AudioSampleFormat::int16, true};
    h.service->startCapture();
    std::vector<int16_t> values(1024, 16384);
    for (int i = 0; i < 20; ++i) {
        CapturedAudioBuffer buffer;
        buffer.format = h.script.format;
        buffer.frameLength = 1024;
        buffer.channelData.emplace_back(values.size() * 2);
        std::memcpy(buffer.channelData[0].data(), values.data(), values.size() * 2);
        h.script.tap(std::move(buffer));
    }
    // Stop at once: the buffers still waiting on the capture queue are processed first.
    const SampleArray recording = h.service->stopCapture();
    EXPECT_NEAR(double(recording.size()), 20 * 1024, 64);
}

// A busy machine reads the device late: what it delivers after the stop was asked for, before the stop
// has run or while it runs, is held for the stop, which keeps of it, in order, what lies before where the
// device says the stop fell. A device that cannot say keeps only what it delivered before the request.
TEST(AudioCaptureService, WhatTheDeviceDeliversAfterTheStopRequestCountsUpToWhereTheStopFell) {
    struct Row {
        const char* label;
        std::optional<int64_t> stopPosition;
        size_t recorded;
    };
    for (const Row& row : {Row{"the stop fell within the buffer delivered as it ran", 3500, 3500},
                           Row{"the stop fell within the first late buffer", 2250, 2250},
                           Row{"the stop fell after everything delivered", 100000, 4000},
                           Row{"the device cannot say", std::nullopt, 2000}}) {
        SCOPED_TRACE(row.label);
        Harness h(512);
        h.script.format = AudioFormat{16000, 1, AudioSampleFormat::float32, true};
        std::promise<void> mayGoOn;
        std::shared_future<void> goOn = mayGoOn.get_future().share();
        h.service->setOnAudioChunk([&](const AudioChunk&) { goOn.wait(); });
        // Buffer k holds 1000 samples of (k + 1) / 10, at position 1000 k.
        auto playBuffer = [&](int k) { h.script.play(std::vector<float>(1000, float(k + 1) / 10), 1000 * k); };
        h.service->startCapture();
        playBuffer(0);
        playBuffer(1);
        std::promise<SampleArray> stopped;
        h.service->stopCaptureInBackground([&](SampleArray recording) { stopped.set_value(std::move(recording)); });
        playBuffer(2);
        h.script.onStopAt = [&] { playBuffer(3); };
        h.script.stopPosition = row.stopPosition;
        mayGoOn.set_value();
        const SampleArray recording = stopped.get_future().get();

        ASSERT_EQ(recording.size(), row.recorded);
        for (size_t at = 500; at < recording.size(); at += 1000)
            EXPECT_FLOAT_EQ(recording[at], float(at / 1000 + 1) / 10) << "in order, at " << at;
    }
}

// A device that stops on its own is reported once per capture, on the capture queue, behind the
// chunks it delivered before; a stop asked for first wins, and a stopped device reports nothing.
TEST(AudioCaptureService, ADeviceThatStopsOnItsOwnIsReportedOnceUnlessAStopCameFirst) {
    enum class Then { nothing, stopAskedBeforeTheLossIsTakenUp, stoppedBeforeTheLoss };
    for (const Then then : {Then::nothing, Then::stopAskedBeforeTheLossIsTakenUp, Then::stoppedBeforeTheLoss}) {
        SCOPED_TRACE(int(then));
        Harness h(512);
        h.script.format = AudioFormat{16000, 1, AudioSampleFormat::float32, true};
        std::promise<void> mayGoOn;
        std::shared_future<void> goOn = mayGoOn.get_future().share();
        h.service->setOnAudioChunk([&](const AudioChunk& chunk) {
            goOn.wait();  // the queue holds whatever comes in meanwhile
            std::lock_guard guard(h.mutex);
            h.chunks.push_back(chunk);
            h.chunkThreads.push_back(std::this_thread::get_id());
        });
        std::mutex lossMutex;
        std::vector<std::string> losses;
        std::vector<size_t> chunksAtLoss;
        std::thread::id lossThread;
        std::promise<void> reported;
        h.service->setOnCaptureLost([&](std::exception_ptr error) {
            std::lock_guard guard(lossMutex);
            if (losses.empty()) reported.set_value();
            try {
                std::rethrow_exception(error);
            } catch (const AudioSourceError& e) {
                losses.push_back(e.what());
            }
            std::lock_guard chunkGuard(h.mutex);
            chunksAtLoss.push_back(h.chunks.size());
            lossThread = std::this_thread::get_id();
        });
        h.service->startCapture();
        h.script.play(std::vector<float>(1024, 0.25f));
        if (then == Then::stoppedBeforeTheLoss) {
            mayGoOn.set_value();
            (void)h.service->stopCapture();
        }
        h.script.fail("Lost the connection to the sound server.");
        h.script.fail("Lost the connection to the sound server.");
        std::promise<void> stopped;
        if (then == Then::stopAskedBeforeTheLossIsTakenUp)
            h.service->stopCaptureInBackground([&](SampleArray) { stopped.set_value(); });
        if (then != Then::stoppedBeforeTheLoss) mayGoOn.set_value();
        if (then == Then::nothing) {
            ASSERT_EQ(reported.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_TRUE(h.service->isCapturing()) << "the owner stops the capture";
            h.service->stopCaptureInBackground([&](SampleArray) { stopped.set_value(); });
        }
        if (then != Then::stoppedBeforeTheLoss) stopped.get_future().wait();

        std::lock_guard guard(lossMutex);
        if (then != Then::nothing) {
            EXPECT_TRUE(losses.empty());
            continue;
        }
        EXPECT_EQ(losses, std::vector<std::string>{"Lost the connection to the sound server."});
        EXPECT_EQ(chunksAtLoss, std::vector<size_t>{2u}) << "both chunks of the buffer were delivered first";
        ASSERT_FALSE(h.chunkThreads.empty());
        EXPECT_EQ(lossThread, h.chunkThreads.front());
    }
}

TEST(AudioCaptureService, StartsOnceAndUndoesAFailedStart) {
    {
        Harness h(512);
        h.service->startCapture();
        h.service->startCapture();
        EXPECT_EQ(h.script.starts, 1);
        h.service->stopCapture();
    }
    {
        Harness h(512);
        h.script.failStart = true;
        EXPECT_THROW(h.service->startCapture(), AudioSourceError);
        EXPECT_FALSE(h.service->isCapturing());
        EXPECT_FALSE(h.script.tapInstalled);
        h.executor->pump();
        // Nothing was started, so nothing was announced; a later start works.
        h.script.failStart = false;
        h.service->startCapture();
        EXPECT_TRUE(h.service->isCapturing());
        h.service->stopCapture();
    }
    {
        Harness h(512);
        h.script.failFormat = true;
        EXPECT_THROW(h.service->startCapture(), AudioSourceError);
        EXPECT_FALSE(h.script.tapInstalled);
    }
}

TEST(AudioCaptureService, RefusesADeviceWithoutAUsableFormat) {
    Harness h(512);
    h.script.format.sampleRate = 0;
    try {
        h.service->startCapture();
        FAIL() << "started";
    } catch (const AudioCaptureService::CaptureError& e) {
        EXPECT_EQ(e.which(), AudioCaptureService::CaptureError::Case::inputFormatUnavailable);
        EXPECT_STREQ(e.what(), "Unable to create mono input format from current audio device.");
        EXPECT_EQ(e.errorDomain(), "CaptureError");
    }
    EXPECT_FALSE(h.service->isCapturing());
    EXPECT_FALSE(h.script.tapInstalled);
    EXPECT_EQ(AudioCaptureService::CaptureError::description(
                  AudioCaptureService::CaptureError::Case::converterUnavailable),
              "Audio conversion unavailable for current input format.");
}

TEST(AudioCaptureService, CanBeDestroyedWhileCapturing) {
    Harness h(512);
    h.service->startCapture();
    std::thread device([&] {
        size_t phase = 0;
        for (int i = 0; i < 10; ++i) {
            if (h.script.tap) h.script.tap(stereoBuffer(h.script.format, phase));
        }
    });
    device.join();
    h.service.reset();
    h.executor->pump();  // notifications of a gone service do nothing
}

TEST(AudioCaptureService, AStopWhoseCallbackReleasesTheServiceEndsCleanly) {
    // The pipeline's stop hands its owner back to the main thread; when that hand-over is refused
    // (the application quitting), the last owner of the service goes inside the callback, on the
    // capture queue, while the stop job is still running.
    ScriptedAudioSource::Script script;
    ManualClock clock{1000};
    auto owner = std::make_shared<std::shared_ptr<AudioCaptureService>>(std::make_shared<AudioCaptureService>(
        512, std::make_shared<ManualExecutor>(), std::make_unique<ScriptedAudioSource>(script), clock));
    AudioCaptureService& service = **owner;
    service.startCapture();
    // Its captures go with the stop job, once that job has returned.
    struct SignalOnRelease {
        std::promise<void> released;
        ~SignalOnRelease() { released.set_value(); }
    };
    auto sentinel = std::make_shared<SignalOnRelease>();
    auto jobDone = sentinel->released.get_future();
    size_t recorded = 1;
    service.stopCaptureInBackground([owner, &recorded, sentinel = std::move(sentinel)](SampleArray recording) {
        recorded = recording.size();
        owner->reset();
    });
    ASSERT_EQ(jobDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(recorded, 0u);
    EXPECT_FALSE(*owner);
}
