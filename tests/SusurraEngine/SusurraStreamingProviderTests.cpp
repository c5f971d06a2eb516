// The streaming provider's rules, with a scripted recogniser behind its own interface and a manual
// clock; and once over the real engine on read speech.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "Shared/Logger.hpp"
#include "SusurraEngine/SusurraStreamingProvider.hpp"
#include "SusurraTestSupport.hpp"

namespace sorvano {
namespace {

using test::eventually;

// Samples per frame. Tests advance the manual clock by 1/32 s per frame because that value is
// exact in binary; 512 samples at the provider's 16000 Hz is 32 ms, close to it.
constexpr size_t kFrame = 512;

/// Answers from a script; can hold calls until released, to stand for a long recognition.
class ScriptedTranscriber final : public SusurraTextTranscribing {
public:
    using Responder = std::function<TextResult(const SampleArray& audio, int callIndex)>;

    // The responder gets each call's audio and its zero-based call index, so a script can answer
    // the first call and later ones differently.
    explicit ScriptedTranscriber(Responder responder) : responder_(std::move(responder)) {}

    // Records the audio and takes its index under the lock before any hold can block. A held call
    // therefore already counts in callCount(), which is how tests see that a recognition has
    // started.
    TextResult transcribeToText(const SampleArray& audio) override {
        int index;
        {
            std::unique_lock lock(mutex_);
            index = static_cast<int>(calls_.size());
            calls_.push_back(audio);
            // Wakes any thread waiting on changed_. The only waiters are held calls, which recheck
            // holding_ and wait again if it is still set.
            changed_.notify_all();
            // Blocks while a hold is in force. A call that passed this point before hold() was
            // called is not affected.
            changed_.wait(lock, [&] { return !holding_; });
        }
        // Runs outside the lock, so a responder that throws leaves the mutex free and the
        // exception goes to the provider.
        return responder_(audio, index);
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Clearing the flag and notifying under the lock wakes every held call at once.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    size_t callCount() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Returns a copy. at() throws for an index past the calls made so far, and googletest reports
    // that as a failure of the test.
    SampleArray call(size_t i) {
        std::lock_guard lock(mutex_);
        return calls_.at(i);
    }

private:
    Responder responder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::vector<SampleArray> calls_;
};

/// Frames whose samples count up from `start`, so a snapshot shows exactly which frames it holds.
SampleArray frameFrom(float start, size_t size = kFrame) {
    // Consecutive frames built as frameFrom(i * kFrame) form one unbroken ramp. For example,
    // frameFrom(512) holds 512..1023, so a window's first and last samples show which frames it
    // covers. Floats hold these integers exactly up to 2^24.
    SampleArray frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = start + static_cast<float>(i);
    return frame;
}

// Written by the provider's callbacks, which may run on its worker thread. The mutex guards every
// field.
struct Recorded {
    std::mutex mutex;
    std::vector<StreamingUpdate> updates;
    int errors = 0;
    int fallbacks = 0;
    std::vector<std::pair<double, SpanTags>> spans;

    // Tests inspect updates through this copy so that later callbacks cannot change it while a
    // test reads it.
    std::vector<StreamingUpdate> updatesCopy() {
        std::lock_guard lock(mutex);
        return updates;
    }
};

class ProviderTest : public ::testing::Test {
protected:
    // Time moves only when a test calls advance(). Throttling therefore depends on the test's own
    // steps, not on how long recognitions take.
    ManualClock clock{1'000'000.0};
    Recorded recorded;

    // Builds a provider over the given recogniser at 16000 Hz and wires all four callbacks into
    // recorded. It resets the provider before returning, as the real-engine test also does before
    // feeding.
    std::unique_ptr<SusurraStreamingProvider> makeProvider(std::shared_ptr<SusurraTextTranscribing> engine,
                                                           int64_t intervalMs = 800) {
        auto provider = std::make_unique<SusurraStreamingProvider>(std::move(engine), intervalMs, 16000,
                                                                   "com.sorvano.susurra.streaming", clock);
        provider->onUpdate = [this](const StreamingUpdate& update) {
            std::lock_guard lock(recorded.mutex);
            recorded.updates.push_back(update);
        };
        provider->onError = [this](std::exception_ptr) {
            std::lock_guard lock(recorded.mutex);
            ++recorded.errors;
        };
        provider->onFallbackTriggered = [this] {
            std::lock_guard lock(recorded.mutex);
            ++recorded.fallbacks;
        };
        // Every span must carry this one name. Its duration and tags are kept for the tests to
        // check.
        provider->onSpanComplete = [this](const std::string& name, double ms, const SpanTags& tags) {
            EXPECT_EQ(name, "asr.susurraStreamingDecode");
            std::lock_guard lock(recorded.mutex);
            recorded.spans.emplace_back(ms, tags);
        };
        // Called after the callbacks are set, so anything reset() reports reaches recorded.
        provider->reset();
        return provider;
    }

    /// Waits until everything queued on the provider so far has run.
    static void drain(SusurraStreamingProvider& provider) {
        // The promise is fulfilled only when the provider runs this work behind everything already
        // queued. The 60 s limit turns a stuck recognition into a failure instead of a hang.
        std::promise<void> done;
        provider.afterPendingInference([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }

    /// The completed transcript as work queued now would read it.
    static std::optional<std::string> transcriptInQueueOrder(SusurraStreamingProvider& provider) {
        // Reads completedTranscript() inside the queued work. The value seen is the one at that
        // point in the queue, not at the moment of the call, and the call blocks with no time
        // limit until that work runs.
        std::promise<std::optional<std::string>> read;
        provider.afterPendingInference([&] { read.set_value(provider.completedTranscript()); });
        return read.get_future().get();
    }
};

// The text gives the audio size with leading white space and a trailing newline. For 512 samples,
// " heard 512\n" is 11 characters; the published text is trimmed to "heard 512". The scripted
// latency is 12.5 ms.
auto echoCount = [](const SampleArray& audio, int) {
    return SusurraTextTranscribing::TextResult{" heard " + std::to_string(audio.size()) + "\n", 12.5};
};

TEST_F(ProviderTest, FirstSpeechFrameIsRecognisedAtOnceAndPublished) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    auto provider = makeProvider(engine);
    provider->feed(frameFrom(0), true);
    drain(*provider);

    ASSERT_EQ(engine->callCount(), 1u);
    // The first speech frame is recognised alone, exactly as fed.
    EXPECT_EQ(engine->call(0), frameFrom(0));
    auto updates = recorded.updatesCopy();
    ASSERT_EQ(updates.size(), 1u);
    StreamingUpdate expected;
    expected.text = "heard 512";
    expected.isFinal = false;
    expected.isStable = true;
    expected.revision = 1;
    expected.latencyMs = 12.5;
    EXPECT_EQ(updates[0], expected);
    ASSERT_EQ(recorded.spans.size(), 1u);
    // The span's duration is the latency the recogniser reported (12.5), not a time measured by
    // the clock.
    EXPECT_EQ(recorded.spans[0].first, 12.5);
    // textLength is 11, the length of the untrimmed " heard 512\n", while audioSamples is the
    // frame's 512.
    EXPECT_EQ(recorded.spans[0].second,
              (SpanTags{{"audioSamples", "512"}, {"textLength", "11"}, {"isFinal", "false"}}));
    EXPECT_EQ(provider->completedTranscript(), std::nullopt) << "no utterance has completed yet";
}

TEST_F(ProviderTest, SilenceBeforeSpeechIsNeverRecognised) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    auto provider = makeProvider(engine);
    // Ten non-speech frames followed by an explicit finalize still lead to no recognition, because
    // no speech has started an utterance.
    for (int i = 0; i < 10; ++i) provider->feed(frameFrom(0), false);
    provider->finalizeCurrentUtterance();
    drain(*provider);
    EXPECT_EQ(engine->callCount(), 0u);
}

TEST_F(ProviderTest, ThrottleSpacesRecognitionsByTheInterval) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    auto provider = makeProvider(engine, 800);
    // Frames 1/32 s apart (exact in binary): 800 ms have passed at frame 26 (812.5 ms), not at 25.
    std::vector<size_t> scheduledAt;
    for (size_t frame = 0; frame < 30; ++frame) {
        size_t before = engine->callCount();
        // Each frame continues the ramp, so the second call's audio shows that nothing was dropped
        // between recognitions.
        provider->feed(frameFrom(static_cast<float>(frame * kFrame)), true);
        // Draining after every feed ties each new call to the frame whose feed started it.
        drain(*provider);
        if (engine->callCount() > before) scheduledAt.push_back(frame);
        clock.advance(1.0 / 32);
    }
    EXPECT_EQ(scheduledAt, (std::vector<size_t>{0, 26}));
    // Frames 0 through 26 are 27 frames, 27 × 512 = 13824 samples.
    EXPECT_EQ(engine->call(1).size(), 27 * kFrame) << "each recognition sees the utterance from its start";
}

TEST_F(ProviderTest, LongRecognitionHoldsBackTheNextUntilItFinishes) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    auto provider = makeProvider(engine, 800);
    engine->hold();
    provider->feed(frameFrom(0), true);
    ASSERT_TRUE(eventually([&] { return engine->callCount() == 1; }));
    // Sixty-two frames advance the clock 62/32 = 1.9375 s, well past the 800 ms interval. Even so,
    // no second recognition starts while the first is held.
    for (int i = 1; i <= 62; ++i) {  // two seconds of frames while the first is still running
        clock.advance(1.0 / 32);
        provider->feed(frameFrom(0), true);
    }
    EXPECT_EQ(engine->callCount(), 1u);
    engine->release();
    drain(*provider);
    // Finishing the held call does not start a catch-up recognition; only a later feed does.
    EXPECT_EQ(engine->callCount(), 1u);
    clock.advance(1.0 / 32);
    provider->feed(frameFrom(0), true);
    drain(*provider);
    EXPECT_EQ(engine->callCount(), 2u);
    // The window holds 1 + 62 + 1 = 64 frames, 32768 samples.
    EXPECT_EQ(engine->call(1).size(), 64 * kFrame);
}

TEST_F(ProviderTest, FinalRecognitionCompletesTheUtterance) {
    auto engine = std::make_shared<ScriptedTranscriber>([](const SampleArray& audio, int) {
        return SusurraTextTranscribing::TextResult{"  words of " + std::to_string(audio.size()) + " ", 40};
    });
    auto provider = makeProvider(engine);
    ScopedLogCapture log;
    // Five speech frames with the clock standing still: only the first is recognised before speech
    // ends, since no time has passed.
    for (int i = 0; i < 5; ++i) provider->feed(frameFrom(static_cast<float>(i * kFrame)), true);
    provider->feed(frameFrom(99999), false);  // the speech-end frame's own samples are not part of it
    drain(*provider);

    ASSERT_EQ(engine->callCount(), 2u);
    EXPECT_EQ(engine->call(1).size(), 5 * kFrame);
    // The final ran on 5 × 512 = 2560 samples. Its text "  words of 2560 " is trimmed on both
    // sides.
    EXPECT_EQ(provider->completedTranscript(), "words of 2560");
    EXPECT_EQ(provider->completedTranscript(), "words of 2560") << "reading does not clear it";
    auto updates = recorded.updatesCopy();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(updates[1].isFinal);
    EXPECT_EQ(updates[1].revision, 2u);
    // The latency of 40 is logged with one decimal place.
    EXPECT_TRUE(log.contains("[SusurraStreaming] emitted final update revision=2 latency_ms=40.0"));
    EXPECT_EQ(recorded.spans.back().second.at("isFinal"), "true");

    // The next utterance starts from scratch: its first frame is recognised at once, alone.
    provider->feed(frameFrom(7), true);
    drain(*provider);
    ASSERT_EQ(engine->callCount(), 3u);
    // The new utterance's first call holds only its own frame; nothing from the previous utterance
    // is carried over.
    EXPECT_EQ(engine->call(2), frameFrom(7));
}

TEST_F(ProviderTest, SpeechEndDuringRecognitionQueuesTheFinalBehindIt) {
    auto engine = std::make_shared<ScriptedTranscriber>([](const SampleArray&, int index) {
        // Index 0 is the held partial and index 1 the final, so the completed transcript shows
        // which result it came from.
        return SusurraTextTranscribing::TextResult{index == 0 ? "partial" : "complete sentence", 1};
    });
    auto provider = makeProvider(engine);
    engine->hold();
    provider->feed(frameFrom(0), true);
    ASSERT_TRUE(eventually([&] { return engine->callCount() == 1; }));
    provider->feed(frameFrom(512), true);
    // An empty frame flagged as non-speech ends the utterance without adding samples.
    provider->feed({}, false);
    engine->release();
    drain(*provider);
    ASSERT_EQ(engine->callCount(), 2u);
    // The final waits behind the held partial, then runs on both frames: 1024 samples.
    EXPECT_EQ(engine->call(1).size(), 2 * kFrame);
    EXPECT_EQ(provider->completedTranscript(), "complete sentence");
}

TEST_F(ProviderTest, EmptySpeechEndAndBlankFinalsFollowTheirRules) {
    auto engine = std::make_shared<ScriptedTranscriber>([](const SampleArray& audio, int) {
        // Only audio of exactly 3 samples yields white space. Every other call answers "first".
        return SusurraTextTranscribing::TextResult{audio.size() == 3 ? " \n\t " : "first", 1};
    });
    auto provider = makeProvider(engine);
    provider->feed(frameFrom(0), true);
    provider->feed({}, false);
    drain(*provider);
    ASSERT_EQ(provider->completedTranscript(), "first");

    // Speech that brought no samples ends with nothing to recognise: the previous text stays.
    size_t calls = engine->callCount();
    provider->feed({}, true);
    provider->feed({}, false);
    drain(*provider);
    EXPECT_EQ(engine->callCount(), calls);
    EXPECT_EQ(provider->completedTranscript(), "first");

    // A final of only white space publishes nothing and leaves no completed transcript.
    size_t updates = recorded.updatesCopy().size();
    // Three samples start a new utterance, and its immediate partial is also only white space. The
    // update count checked below covers both that partial and the final.
    provider->feed(SampleArray(3, 0.5f), true);
    drain(*provider);
    provider->feed({}, false);
    drain(*provider);
    EXPECT_EQ(provider->completedTranscript(), std::nullopt);
    EXPECT_EQ(recorded.updatesCopy().size(), updates);
}

TEST_F(ProviderTest, FramesAfterSpeechEndBelongToTheNextUtterance) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    auto provider = makeProvider(engine);
    provider->feed(frameFrom(0), true);
    drain(*provider);
    engine->hold();
    // The clock has not advanced since the first recognition, so this frame is throttled.
    provider->feed(frameFrom(512), true);  // throttled: no recognition, only the window grows
    provider->feed({}, false);             // final of the first utterance: 1024 samples
    ASSERT_TRUE(eventually([&] { return engine->callCount() == 2; }));
    // The next utterance starts while that final is still running.
    provider->feed(frameFrom(5000), true);
    provider->feed(frameFrom(5512), true);
    engine->release();
    drain(*provider);
    // The first utterance's final ran on its two frames only, not on the frames fed while it was
    // held.
    EXPECT_EQ(engine->call(1).size(), 2 * kFrame);
    // These frames began a new utterance while the final was held, yet they did not start a
    // recognition of their own; the count stays at two until speech ends again.
    EXPECT_EQ(provider->completedTranscript(), std::nullopt) << "the next utterance has begun";

    // Its audio survived the first final, and its own speech end is still noticed.
    provider->feed({}, false);
    drain(*provider);
    ASSERT_EQ(engine->callCount(), 3u);
    SampleArray expected = frameFrom(5000);
    auto second = frameFrom(5512);
    expected.insert(expected.end(), second.begin(), second.end());
    // The second utterance's final sees frames 5000..5511 and 5512..6023: 1024 samples, hence
    // "heard 1024".
    EXPECT_EQ(engine->call(2), expected);
    EXPECT_EQ(provider->completedTranscript(), "heard 1024");
}

TEST_F(ProviderTest, UtteranceLongerThanTheWindowLeavesNoCompletedTranscript) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    // An interval of 1,000,000 ms is 1000 s of clock time, and the clock never advances here.
    auto provider = makeProvider(engine, 1'000'000);  // only the first frame and the final are recognised
    const size_t frames = 1000;                        // 512,000 samples: 32 s
    for (size_t i = 0; i < frames; ++i) provider->feed(frameFrom(static_cast<float>(i * kFrame)), true);
    provider->feed({}, false);
    drain(*provider);

    ASSERT_EQ(engine->callCount(), 2u);
    auto window = engine->call(1);
    ASSERT_EQ(window.size(), static_cast<size_t>(SusurraStreamingProvider::maxWindowSamples));
    // 512000 − 480000 = 32000. At 16 kHz, 480000 samples is the last 30 s, ending at sample
    // 511999.
    EXPECT_EQ(window.front(), static_cast<float>(frames * kFrame - 480'000)) << "the last 30 s";
    EXPECT_EQ(window.back(), static_cast<float>(frames * kFrame - 1));
    EXPECT_EQ(provider->completedTranscript(), std::nullopt)
        << "a transcript of the last 30 s must not stand for the whole utterance";
    auto updates = recorded.updatesCopy();
    ASSERT_FALSE(updates.empty());
    // The final update is still published even though no completed transcript is kept.
    EXPECT_TRUE(updates.back().isFinal);

    // The next, shorter utterance is complete again.
    provider->feed(frameFrom(1), true);
    provider->feed({}, false);
    drain(*provider);
    EXPECT_EQ(provider->completedTranscript(), "heard 512");
}

TEST_F(ProviderTest, CompletedTranscriptBelongsToOneUtteranceInQueueOrder) {
    auto engine = std::make_shared<ScriptedTranscriber>([](const SampleArray& audio, int) {
        // Each answer names the first sample of its audio, which tells the two utterances apart.
        return SusurraTextTranscribing::TextResult{"utterance at " + std::to_string(static_cast<int>(audio[0])), 1};
    });
    auto provider = makeProvider(engine);
    provider->feed(frameFrom(100), true);
    provider->feed({}, false);
    // Work queued behind the final (the pipeline's burst) reads this utterance's text even when the
    // next utterance begins before it runs.
    engine->hold();
    std::promise<std::optional<std::string>> burst;
    provider->afterPendingInference([&] { burst.set_value(provider->completedTranscript()); });
    provider->feed(frameFrom(200), true);
    // This runs on another thread because transcriptInQueueOrder blocks until its queued work
    // runs, and that cannot happen before release(). Calling it here on the test thread would
    // never return.
    auto during = std::async(std::launch::async, [&] { return transcriptInQueueOrder(*provider); });
    engine->release();
    EXPECT_EQ(burst.get_future().get(), "utterance at 100");
    EXPECT_EQ(during.get(), std::nullopt) << "work queued after the next utterance began";

    // A forced cut in mid-speech: the burst must not get the earlier utterance's text.
    provider->feed({}, false);
    EXPECT_EQ(transcriptInQueueOrder(*provider), "utterance at 200");

    // reset() clears the completed transcript as well.
    provider->reset();
    EXPECT_EQ(provider->completedTranscript(), std::nullopt);
}

TEST_F(ProviderTest, ThreeFailuresInARowGiveUpUntilReset) {
    // Atomic because the responder reads it on the provider's thread while the test thread writes
    // it.
    std::atomic<bool> failing{true};
    auto engine = std::make_shared<ScriptedTranscriber>([&](const SampleArray&, int) {
        if (failing) throw std::runtime_error("decoder broke");
        return SusurraTextTranscribing::TextResult{"fine", 1};
    });
    // With an interval of 0 and a still clock, every speech frame starts a recognition.
    auto provider = makeProvider(engine, 0);
    ScopedLogCapture log;

    // Two failures, one success: the count starts again.
    provider->feed(frameFrom(0), true);
    drain(*provider);
    provider->feed(frameFrom(0), true);
    drain(*provider);
    failing = false;
    provider->feed(frameFrom(0), true);
    drain(*provider);
    failing = true;
    // Two failures, then a success, so the failure run never reached three and no fallback fired.
    EXPECT_EQ(recorded.errors, 2);
    EXPECT_EQ(recorded.fallbacks, 0);

    for (int i = 0; i < 3; ++i) {
        provider->feed(frameFrom(0), true);
        drain(*provider);
    }
    // Three more failures make five errors in all, and the third in a row triggers the single
    // fallback.
    EXPECT_EQ(recorded.errors, 5);
    EXPECT_EQ(recorded.fallbacks, 1);
    EXPECT_TRUE(log.contains("[SusurraStreaming] fallback triggered after 3 consecutive failures"));
    size_t updates = recorded.updatesCopy().size();

    size_t calls = engine->callCount();
    provider->feed(frameFrom(0), true);
    provider->feed({}, false);
    drain(*provider);
    // After the fallback, speech and its end start no recognition, publish nothing and do not fire
    // the fallback again.
    EXPECT_EQ(engine->callCount(), calls) << "streaming stays off";
    EXPECT_EQ(recorded.fallbacks, 1);
    EXPECT_EQ(recorded.updatesCopy().size(), updates);

    failing = false;
    // reset() brings streaming back and starts revisions again from 1.
    provider->reset();
    provider->feed(frameFrom(0), true);
    drain(*provider);
    EXPECT_EQ(engine->callCount(), calls + 1);
    auto last = recorded.updatesCopy().back();
    EXPECT_EQ(last.revision, 1u) << "reset starts revisions again";
}

TEST_F(ProviderTest, WorkFromBeforeResetIsHarmless) {
    std::atomic<bool> failing{false};
    auto engine = std::make_shared<ScriptedTranscriber>([&](const SampleArray&, int) {
        if (failing) throw std::runtime_error("late failure");
        return SusurraTextTranscribing::TextResult{"old run", 3};
    });
    auto provider = makeProvider(engine);
    ScopedLogCapture log;

    // A result that arrives after reset() is dropped, though its timing is still reported.
    engine->hold();
    provider->feed(frameFrom(0), true);
    ASSERT_TRUE(eventually([&] { return engine->callCount() == 1; }));
    // The final queued behind the held call never runs: the reset that follows drops it.
    provider->feed({}, false);  // its final is queued behind, and never runs after the reset
    provider->reset();
    engine->release();
    drain(*provider);
    EXPECT_EQ(engine->callCount(), 1u);
    EXPECT_TRUE(recorded.updatesCopy().empty());
    // The dropped result still reports its span, so the count is one while there are no updates.
    EXPECT_EQ(recorded.spans.size(), 1u);
    EXPECT_EQ(provider->completedTranscript(), std::nullopt);

    // A failure that arrives after reset() is logged as stale and not counted.
    failing = true;
    engine->hold();
    provider->feed(frameFrom(0), true);
    ASSERT_TRUE(eventually([&] { return engine->callCount() == 2; }));
    provider->reset();
    engine->release();
    drain(*provider);
    EXPECT_EQ(recorded.errors, 0);
    // The numbers fit one generation per reset() call. The failing call began after the second
    // reset (makeProvider's, then the one above), and the third came before it failed.
    EXPECT_TRUE(log.contains("[SusurraStreaming] suppressing stale error from generation 2 (current 3)"));
}

TEST_F(ProviderTest, PendingWorkRunsAfterQueuedRecognitionsAndSurvivesTheProvider) {
    auto engine = std::make_shared<ScriptedTranscriber>(echoCount);
    auto provider = makeProvider(engine);
    engine->hold();
    // The held call runs alone, with a final and the handed-over work queued behind it.
    provider->feed(frameFrom(0), true);
    provider->feed({}, false);
    std::atomic<size_t> callsSeen{0};
    std::atomic<bool> ran{false};
    provider->afterPendingInference([&] {
        callsSeen = engine->callCount();
        ran = true;
    });
    ASSERT_TRUE(eventually([&] { return engine->callCount() == 1; }));
    // The release comes from a second thread because the test thread is inside the provider's
    // destruction while the recognition is still held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        engine->release();
    });
    // This is unique_ptr::reset, which destroys the provider; it is not the provider's own
    // reset().
    provider.reset();  // destroys it: the final still queued is skipped, the handed-over work runs
    releaser.join();
    EXPECT_TRUE(ran);
    // The handed-over work ran after the held call and saw exactly one call, proving that the
    // final queued between them never ran.
    EXPECT_EQ(callsSeen.load(), 1u);
    EXPECT_EQ(engine->callCount(), 1u);
}

TEST(SusurraStreamingOverWhisper, StreamsReadSpeechThroughTheRealEngine) {
    auto speech = test::librivoxSpeech("0880");
    // The suite skips this test when the read speech cannot be loaded.
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";
    test::TempDir dir;
    test::makeWhisperModel(dir / "ggml-base.bin");
    auto engine = std::make_shared<SusurraEngine>("openai_whisper-base", dir.path().string());
    engine->loadModels();
    // No clock is passed here, so throttling follows the default clock rather than a manual one.
    SusurraStreamingProvider provider(engine, 800, 16000, "com.sorvano.susurra.streaming");
    std::mutex mutex;
    std::vector<StreamingUpdate> updates;
    std::vector<double> latencies;
    provider.onUpdate = [&](const StreamingUpdate& update) {
        std::lock_guard lock(mutex);
        updates.push_back(update);
    };
    provider.onSpanComplete = [&](const std::string&, double ms, const SpanTags&) {
        std::lock_guard lock(mutex);
        latencies.push_back(ms);
    };
    provider.reset();
    for (size_t at = 0; at < speech.size(); at += kFrame) {
        // The last chunk is shorter when the speech length is not a multiple of 512.
        size_t end = std::min(speech.size(), at + kFrame);
        provider.feed(SampleArray(speech.begin() + at, speech.begin() + end), true);
    }
    // Ends the utterance without a non-speech frame.
    provider.finalizeCurrentUtterance();
    std::promise<std::optional<std::string>> completed;
    // Queued behind the final, so this reads the transcript that the final produced.
    provider.afterPendingInference([&] { completed.set_value(provider.completedTranscript()); });
    auto text = completed.get_future().get();

    ASSERT_TRUE(text.has_value());
    // Held while the test reads the vectors that the callbacks write.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(updates.back().isFinal);
    // The final update's text must equal the completed transcript.
    EXPECT_EQ(updates.back().text, *text);
    EXPECT_GT(updates.back().latencyMs, 0.0);
    ASSERT_FALSE(latencies.empty());
    for (double ms : latencies) EXPECT_GT(ms, 0.0);
}

}  // namespace
}  // namespace sorvano
