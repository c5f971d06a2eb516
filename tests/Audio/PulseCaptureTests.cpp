#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "Audio/AudioCaptureService.hpp"
#include "Audio/PulseAudioSource.hpp"
#include "Audio/WaveFileLoader.hpp"
#include "PulseTestServer.hpp"
#include "Spawn.hpp"
#include "Shared/Logger.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Frames of 512 samples louder than `level` (by default -40 dBFS).
size_t loudFrames(const SampleArray& samples, float level = 0.01f) {
    size_t n = 0;
    for (size_t i = 0; i + 512 <= samples.size(); i += 512) {
        const float rms = AudioLevelMeter{}.rms(samples.data() + i, 512);
        if (rms > level) ++n;
    }
    return n;
}

/// A start must fail, saying it found no server.
void expectNoServer(AudioCaptureService& service) {
    try {
        service.startCapture();
        FAIL() << "capture started without a server";
    } catch (const AudioSourceError& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to connect to the sound server"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(service.isCapturing());
}

fs::path speechFile() {
    return pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav";
}

// Frames of 512 samples louder than any frame of the speech file: a loud tone's.
size_t toneFrames(const SampleArray& samples) { return loudFrames(samples, 0.3f); }

/// The default microphone, read by a thread that the test can hold up: the server goes on recording
/// while the reader waits, as on a machine too busy to run it.
class HeldUpReader final : public AudioInputSource {
public:
    explicit HeldUpReader(std::mutex& reader) : reader_(reader) {}
    AudioFormat inputFormat() override { return pulse_.inputFormat(); }
    void installTap(int64_t bufferSize, TapBlock block) override {
        pulse_.installTap(bufferSize, [this, block = std::move(block)](CapturedAudioBuffer&& buffer) {
            std::lock_guard heldUp(reader_);
            block(std::move(buffer));
        });
    }
    void setFailureHandler(FailureBlock block) override { pulse_.setFailureHandler(std::move(block)); }
    void removeTap() override { pulse_.removeTap(); }
    void start() override { pulse_.start(); }
    void stop() override { pulse_.stop(); }
    std::optional<int64_t> stopAt(std::chrono::steady_clock::time_point requestedAt) override {
        return pulse_.stopAt(requestedAt);
    }

private:
    std::mutex& reader_;
    PulseAudioSource pulse_;
};

}  // namespace

TEST(PulseCapture, WithoutASoundServerStartFailsClearlyAndLeavesNoThread) {
    TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server-here").string()).c_str(), 1);
    AudioCaptureService service(512, std::make_shared<ManualExecutor>());
    const size_t before = threadCount();
    expectNoServer(service);
    EXPECT_EQ(threadCount(), before);
    EXPECT_TRUE(service.stopCapture().empty());
}

TEST(PulseCapture, RecordsSpeechPlayedIntoTheServer) {
    if (!fs::exists(speechFile())) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    server.useForThisProcess();

    auto executor = std::make_shared<ManualExecutor>();
    AudioCaptureService service(512, executor);
    std::atomic<size_t> chunkSamples{0};
    service.setOnAudioChunk([&](const AudioChunk& chunk) { chunkSamples += chunk.samples.size(); });
    float loudest = 0;
    service.onAudioLevelChange = [&](float level) { loudest = std::max(loudest, level); };

    ScopedLogCapture log;
    service.startCapture();
    // The test server's null sink is 16-bit stereo at 44.1 kHz: conversion, channel choice and resampling all run.
    EXPECT_TRUE(log.contains("sampleRate=44100 channels=2 commonFormat=3 interleaved=1")) << log.text();
    ASSERT_EQ(server.play(speechFile()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const SampleArray recording = service.stopCapture();
    executor->pump();

    const SampleArray original = WaveFileLoader::loadMono16kFloat(speechFile().string());
    EXPECT_GE(recording.size(), original.size());
    EXPECT_LT(recording.size(), original.size() + 16000 * 3);
    EXPECT_GE(chunkSamples.load(), recording.size() - 512);
    EXPECT_GT(loudest, 0.4f);
    // The speech arrives whole: about as many loud frames as the file has.
    const double expected = double(loudFrames(original));
    EXPECT_NEAR(double(loudFrames(recording)), expected, expected * 0.2);
}

TEST(PulseCapture, ChoosesASourceByNameAndNamesAMissingOne) {
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    server.useForThisProcess();

    PulseAudioSource named{std::string(PulseTestServer::microphoneName)};
    EXPECT_EQ(named.inputFormat().channelCount, 2);
    EXPECT_EQ(named.resolvedSourceName(), PulseTestServer::microphoneName);
    named.stop();

    const size_t before = threadCount();
    AudioCaptureService service(512, nullptr, std::make_unique<PulseAudioSource>(std::string("no-such-microphone")));
    try {
        service.startCapture();
        FAIL() << "capture started on a missing source";
    } catch (const AudioSourceError& e) {
        EXPECT_STREQ(e.what(), "The audio source \"no-such-microphone\" is not available.");
    }
    EXPECT_EQ(threadCount(), before + 1);  // only the service's own capture queue
}

// The press hands the device's opening to the capture queue. Whatever happens next (speech, a
// release before the server has answered, a device that cannot open) ends as a start on the caller's
// thread would have.
TEST(PulseCapture, AStartInTheBackgroundRecordsEndsAndFailsAsAStartInTheForeground) {
    if (!fs::exists(speechFile())) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    server.useForThisProcess();
    const SampleArray original = WaveFileLoader::loadMono16kFloat(speechFile().string());

    {
        SCOPED_TRACE("speech after the device has opened");
        std::promise<void> opened;
        AudioCaptureService service(512, std::make_shared<ImmediateExecutor>());
        service.onIsCapturingChange = [&](bool capturing) {
            if (capturing) opened.set_value();
        };
        service.startCaptureInBackground([](std::exception_ptr) { ADD_FAILURE() << "the start failed"; });
        ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_EQ(server.play(speechFile()), 0);
        const SampleArray recording = service.stopCapture();
        const double expected = double(loudFrames(original));
        EXPECT_NEAR(double(loudFrames(recording)), expected, expected * 0.2);
        EXPECT_FALSE(service.isCapturing());
    }
    {
        SCOPED_TRACE("released before the server has answered");
        const size_t before = threadCount();
        AudioCaptureService service(512, std::make_shared<ImmediateExecutor>());
        service.startCaptureInBackground([](std::exception_ptr) { ADD_FAILURE() << "the start failed"; });
        (void)service.stopCapture();
        EXPECT_FALSE(service.isCapturing());
        EXPECT_EQ(threadCount(), before + 1) << "the server connection is gone; only the capture queue is left";
        // The next start records again.
        std::promise<void> opened;
        service.onIsCapturingChange = [&](bool capturing) {
            if (capturing) opened.set_value();
        };
        service.startCaptureInBackground([](std::exception_ptr) { ADD_FAILURE() << "the start failed"; });
        ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        (void)service.stopCapture();
    }
    {
        SCOPED_TRACE("a device that cannot open");
        const size_t before = threadCount();
        AudioCaptureService service(512, std::make_shared<ImmediateExecutor>(),
                                    std::make_unique<PulseAudioSource>(std::string("no-such-microphone")));
        std::promise<std::string> failure;
        service.startCaptureInBackground([&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                failure.set_value(e.what());
            }
        });
        auto reported = failure.get_future();
        ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(reported.get(), "The audio source \"no-such-microphone\" is not available.");
        EXPECT_FALSE(service.isCapturing());
        EXPECT_TRUE(service.stopCapture().empty());
        EXPECT_EQ(threadCount(), before + 1);
    }
}

// The server dies while speech is being recorded, and is then started again on the same socket. The
// capture hears of it once, after every chunk the device delivered before; capture stays on until its
// owner stops it, which returns what was recorded until then and leaves no thread of the connection.
// While the server is away a start says why; once it is back the next start records.
TEST(PulseCapture, AServerThatGoesAwayIsReportedOnceAfterTheLastChunkItDelivered) {
    if (!fs::exists(speechFile())) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    server.useForThisProcess();

    const size_t before = threadCount();
    AudioCaptureService service(512, std::make_shared<ImmediateExecutor>());
    std::atomic<size_t> chunkSamples{0};
    service.setOnAudioChunk([&](const AudioChunk& chunk) { chunkSamples += chunk.samples.size(); });
    std::atomic<int> losses{0};
    std::atomic<size_t> samplesAtLoss{0};
    std::promise<std::string> lost;
    service.setOnCaptureLost([&](std::exception_ptr error) {
        samplesAtLoss = chunkSamples.load();
        if (++losses > 1) return;
        try {
            std::rethrow_exception(error);
        } catch (const AudioSourceError& e) {
            lost.set_value(e.what());
        } catch (...) {
            lost.set_value("not an AudioSourceError");
        }
    });
    auto waitForSamples = [&](size_t samples) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (chunkSamples < samples && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return chunkSamples >= samples;
    };

    service.startCapture();
    auto playing = std::async(std::launch::async, [&] { return server.play(speechFile()); });
    ASSERT_TRUE(waitForSamples(16000)) << "a second of the speech is recorded";
    server.kill();
    auto reported = lost.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the loss is not reported";
    EXPECT_EQ(reported.get(), "Lost the connection to the sound server.");
    EXPECT_NE(playing.get(), 0) << "the player went with the server";
    EXPECT_TRUE(service.isCapturing()) << "capture ends when its owner stops it";

    const SampleArray recording = service.stopCapture();
    EXPECT_EQ(losses, 1);
    EXPECT_GE(recording.size(), size_t(16000));
    // Only the remainder short of a chunk, and the converter's tail given up at the stop, came after it.
    EXPECT_LT(recording.size() - samplesAtLoss, size_t(1024));
    EXPECT_FALSE(service.isCapturing());
    EXPECT_EQ(threadCount(), before + 1) << "only the service's own capture queue is left";

    expectNoServer(service);

    ASSERT_TRUE(server.restart()) << server.unavailableReason();
    chunkSamples = 0;
    service.startCapture();
    EXPECT_TRUE(waitForSamples(8000)) << "the server's microphone records again";
    (void)service.stopCapture();
    EXPECT_EQ(losses, 1);
}

// The source's reader falls behind while the phrase is spoken (held up here, as on a busy machine), the
// key is let go once the server has played the phrase, and a tone follows the release. The recording
// holds the whole phrase, which the reader only gets to after the release, and none of the tone.
TEST(PulseCapture, AStopKeepsEverythingCapturedBeforeItThoughTheReaderLagsAndNothingAfter) {
    if (!fs::exists(speechFile())) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    if (!onPath("sox")) GTEST_SKIP() << "sox is not installed";
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    server.useForThisProcess();
    TempDir dir;
    const fs::path tone = dir / "tone.wav";
    ASSERT_EQ(runCommand("sox -n -r 44100 -c 2 -b 16 '" + tone.string() + "' synth 1 sine 440 vol 0.9"), 0);

    std::mutex reader;
    AudioCaptureService service(512, std::make_shared<ImmediateExecutor>(), std::make_unique<HeldUpReader>(reader));
    service.startCapture();
    std::unique_lock heldUp(reader);
    ASSERT_EQ(server.play(speechFile()), 0);
    std::promise<SampleArray> stopped;
    service.stopCaptureInBackground([&](SampleArray recording) { stopped.set_value(std::move(recording)); });
    ASSERT_EQ(server.play(tone), 0);
    heldUp.unlock();
    auto result = stopped.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const SampleArray recording = result.get();
    EXPECT_FALSE(service.isCapturing());

    const SampleArray original = WaveFileLoader::loadMono16kFloat(speechFile().string());
    const double expected = double(loudFrames(original));
    EXPECT_NEAR(double(loudFrames(recording)), expected, expected * 0.2) << "the phrase is whole";
    ASSERT_EQ(toneFrames(original), 0u);
    // Of the tone's 31 frames, at most the first one may lie within the server's block at the release.
    EXPECT_LE(toneFrames(recording), 1u) << "the tone after the release is left out";
}
