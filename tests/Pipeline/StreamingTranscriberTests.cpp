/*
 * Drives StreamingTranscriber directly over a ScriptedEngine and a manual clock. Tests feed
 * 512-sample frames marked as speech or quiet, and the transcriber cuts them into 5120-sample
 * chunks (0.32 s at 16 kHz) with up to 2 s of left context and optional look-ahead. It runs each
 * chunk away from the feeding thread, merges chunk texts by word overlap, and publishes throttled
 * updates. Closing the engine's chunk gate holds a chunk mid-run, so tests can order finalisation,
 * resets and release against it. drain and afterPendingInference wait for queued work before
 * results are read.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Pipeline/StreamingTranscriber.hpp"
#include "PipelineTestSupport.hpp"
#include "ScriptJoins.hpp"
#include "Shared/Logger.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// The arguments are a 0.32 s chunk, 2.0 s of left context, the look-ahead in seconds, 16000 Hz, 20
// updates a second and the on switch. Worked numbers: a chunk is 5120 samples, the left-context
// cap is 32000, and 0.1 s of look-ahead is 1600 samples.
StreamingConfig config(double lookahead = 0, bool enabled = true) {
    return StreamingConfig(0.32, 2.0, lookahead, 16000, 20, enabled);
}

// Each sample holds its own position plus from, so a test can compare a chunk with the exact
// stretch of the stream it should contain and check that left context is contiguous.
SampleArray ramp(size_t n, float from = 0) {
    SampleArray s(n);
    std::iota(s.begin(), s.end(), from);
    return s;
}

// A transcriber over a scripted engine, with every update and error it reports.
struct StreamingRig {
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    // Time moves only when a test advances it, so throttling depends only on what the engine
    // script does.
    ManualClock clock{100};
    std::shared_ptr<StreamingTranscriber> transcriber;
    std::mutex mutex;
    std::vector<StreamingUpdate> updates;
    std::vector<std::thread::id> updateThreads;
    int errors = 0;
    int fallbacks = 0;
    std::vector<std::pair<std::string, SpanTags>> spans;

    // The callbacks can run on the inference thread as well as on the caller's thread, so each one
    // takes the rig's mutex before it records anything.
    explicit StreamingRig(StreamingConfig c = config()) {
        transcriber = StreamingTranscriber::create(engine, c, "test.streaming", clock);
        transcriber->onUpdate = [this](const StreamingUpdate& u) {
            std::lock_guard guard(mutex);
            updates.push_back(u);
            updateThreads.push_back(std::this_thread::get_id());
        };
        transcriber->onError = [this](std::exception_ptr) {
            std::lock_guard guard(mutex);
            ++errors;
        };
        transcriber->onFallbackTriggered = [this] {
            std::lock_guard guard(mutex);
            ++fallbacks;
        };
        transcriber->onSpanComplete = [this](const std::string& name, double, const SpanTags& tags) {
            std::lock_guard guard(mutex);
            spans.emplace_back(name, tags);
        };
        // The engine counts this reset as well, which is why the stale-result test expects two
        // streaming resets after making only one call itself.
        transcriber->reset();
    }

    // Opens the gate so that a held chunk can finish, then waits for the queue to empty. Without
    // this, queued jobs could call back into a rig that no longer exists.
    ~StreamingRig() {
        if (engine) engine->chunkGate.open();
        if (transcriber) settle();
    }

    // Feeds 512-sample frames, all marked as speech. The last frame is shorter when the length is
    // not a multiple of 512.
    void speak(const SampleArray& samples) {
        for (size_t i = 0; i < samples.size(); i += 512) {
            transcriber->feed(SampleArray(samples.begin() + i, samples.begin() + std::min(samples.size(), i + 512)),
                              true);
        }
    }
    // One silent frame marked as not speech ends the utterance. Its samples still join the
    // utterance's final chunk.
    void quiet() { transcriber->feed(SampleArray(512, 0.0f), false); }
    void settle() { drain(*transcriber); }
    std::vector<StreamingUpdate> published() {
        std::lock_guard guard(mutex);
        return updates;
    }
};

}  // namespace

TEST(StreamingTranscriber, DoesNothingWhenStreamingIsOff) {
    StreamingRig rig(config(0, false));
    rig.speak(speechFrames(30));
    rig.quiet();
    rig.settle();
    EXPECT_TRUE(rig.engine->chunkCalls().empty());
    EXPECT_FALSE(rig.transcriber->completedTranscript());
}

TEST(StreamingTranscriber, CutsChunksWithGrowingLeftContext) {
    StreamingRig rig;
    rig.speak(ramp(512 * 9));
    rig.settle();
    // Nine frames are 4608 samples, which is short of the 5120 that a chunk needs.
    EXPECT_TRUE(rig.engine->chunkCalls().empty()) << "nine frames are less than one chunk";
    rig.speak(ramp(512 * 81, 512 * 9));  // 90 frames in all: nine chunks of 5120
    rig.settle();
    const auto calls = rig.engine->chunkCalls();
    ASSERT_EQ(calls.size(), 9u);
    // Left context grows by one chunk per chunk until it reaches the 2 s cap. Chunk 8 would have 7
    // × 5120 = 35840 samples, but it gets 32000.
    const size_t expectedLeft[] = {0, 5120, 10240, 15360, 20480, 25600, 30720, 32000, 32000};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i + 1));
        EXPECT_EQ(calls[i].context.chunkIndex, int64_t(i + 1));
        EXPECT_EQ(calls[i].audio, ramp(5120, float(5120 * i)));
        ASSERT_EQ(calls[i].context.leftContextSamples.size(), expectedLeft[i]);
        if (i > 0) {
            // The last left-context sample is the one just before the chunk. For chunk i+1 that is
            // ramp value 5120·i − 1.
            EXPECT_EQ(calls[i].context.leftContextSamples.back(), float(5120 * i - 1));  // contiguous
        }
        EXPECT_TRUE(calls[i].context.rightContextSamples.empty());
        EXPECT_FALSE(calls[i].context.isFinalChunk);
    }
}

TEST(StreamingTranscriber, LookAheadWaitsForAudioAfterTheChunk) {
    StreamingRig rig(config(0.1));
    // With 1600 samples of look-ahead, a chunk waits for 5120 + 1600 = 6720 samples. 6656 is not
    // enough, and one more frame, making 7168, is.
    rig.speak(ramp(6656));  // 13 frames: 5120 + 1600 not yet there
    rig.settle();
    EXPECT_TRUE(rig.engine->chunkCalls().empty());
    rig.speak(ramp(512, 6656));
    rig.settle();
    const auto calls = rig.engine->chunkCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].audio, ramp(5120));
    // The look-ahead samples are shown to the engine but not consumed; they start the next chunk.
    EXPECT_EQ(calls[0].context.rightContextSamples, ramp(1600, 5120));  // still pending for the next chunk
}

TEST(StreamingTranscriber, SpeechEndRecognisesTheRestAsTheFinalChunk) {
    {
        // 3000 samples are less than one chunk. Finalising therefore sends them all as a single
        // final chunk with no look-ahead.
        StreamingRig rig;
        rig.speak(ramp(3000));
        rig.transcriber->finalizeCurrentUtterance();
        rig.settle();
        const auto calls = rig.engine->chunkCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].audio, ramp(3000));
        EXPECT_TRUE(calls[0].context.isFinalChunk);
        EXPECT_TRUE(calls[0].context.rightContextSamples.empty());
    }
    {
        StreamingRig rig(config(0.1));
        rig.speak(ramp(6500));
        // 6500 + 500 = 7000 samples: one full chunk with its 1600 look-ahead samples, then 7000 −
        // 5120 = 1880 samples as the final chunk.
        rig.transcriber->feed(ramp(500, 6500), false);  // the speech-end frame's samples belong to the utterance
        rig.settle();
        const auto calls = rig.engine->chunkCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].audio.size(), 5120u);
        EXPECT_EQ(calls[0].context.rightContextSamples.size(), 1600u);
        EXPECT_FALSE(calls[0].context.isFinalChunk);
        EXPECT_EQ(calls[1].audio, ramp(1880, 5120));
        EXPECT_TRUE(calls[1].context.rightContextSamples.empty());
        EXPECT_TRUE(calls[1].context.isFinalChunk);
    }
}

TEST(StreamingTranscriber, FinalUpdateCompletesTheUtterance) {
    StreamingRig rig;
    rig.speak(speechFrames(10));
    rig.settle();
    ASSERT_EQ(rig.published().size(), 1u);
    // Ten frames are exactly one chunk, published as revision 1 with the engine's scripted timing
    // values and not yet final.
    EXPECT_EQ(rig.published()[0], (StreamingUpdate{"w1", false, false, 1, 1, 0.1, 0.2, 0.3}));
    EXPECT_FALSE(rig.transcriber->completedTranscript());

    // Nothing left to recognise: the final update comes at once, on the feeding thread.
    rig.transcriber->finalizeCurrentUtterance();
    auto updates = rig.published();
    ASSERT_EQ(updates.size(), 2u);
    // The final update is revision 2, is both final and stable, and repeats the merged text.
    EXPECT_EQ(updates[1], (StreamingUpdate{"w1", true, true, 2, 0, 0, 0, 0}));
    EXPECT_EQ(rig.updateThreads[1], std::this_thread::get_id());
    EXPECT_EQ(rig.transcriber->completedTranscript(), "w1");

    // A final chunk publishes its merged text as final and stable, never held back.
    rig.speak(speechFrames(12));
    rig.quiet();
    rig.settle();
    updates = rig.published();
    ASSERT_GE(updates.size(), 3u);
    EXPECT_TRUE(updates.back().isFinal);
    EXPECT_TRUE(updates.back().isStable);
    EXPECT_EQ(updates.back().text, "w1 w2");
    EXPECT_EQ(rig.transcriber->completedTranscript(), "w1 w2");
}

TEST(StreamingTranscriber, AnUtteranceEndingWhileItsLastChunkIsStillRunningCompletesBehindIt) {
    StreamingRig rig;
    rig.engine->chunkGate.close();
    // The gate is closed before speaking, so the one chunk is cut and then held inside the engine.
    rig.speak(speechFrames(10));  // exactly one chunk, cut at once
    ASSERT_TRUE(rig.engine->chunkGate.waitForArrival());
    rig.transcriber->finalizeCurrentUtterance();  // nothing pending, its text not merged yet
    EXPECT_TRUE(rig.published().empty());
    std::promise<std::optional<std::string>> seenByBurst;
    // This job is queued behind the held chunk. It must see the utterance already completed, which
    // shows that the final update waits for the running chunk.
    rig.transcriber->afterPendingInference([&] { seenByBurst.set_value(rig.transcriber->completedTranscript()); });
    rig.engine->chunkGate.open();
    EXPECT_EQ(seenByBurst.get_future().get(), "w1");
    const auto updates = rig.published();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_FALSE(updates[0].isFinal);
    EXPECT_TRUE(updates[1].isFinal);
    EXPECT_EQ(updates[1].text, "w1");
}

TEST(StreamingTranscriber, MergesByWordOverlap) {
    struct Case {
        const char* existing;
        const char* incoming;
        const char* merged;
    };
    const Case cases[] = {
        {"hello world", "world again", "hello world again"},
        {"hello world", "hello world and more", "hello world and more"},
        {"hello world", "world", "hello world"},
        {"hello world", "   ", "hello world"},
        {"  hello world ", "", "  hello world "},  // an empty incoming text leaves the existing one as it was
        {"", "  first words ", "first words"},
        {"one two three", "three four", "one two three four"},
        {"one two three", "two three four five", "one two three four five"},
        {"alpha beta", "gamma delta", "alpha beta gamma delta"},
        {"Hello world", "World peace", "Hello world World peace"},  // words compare exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamingTranscriber::mergeTranscript(c.existing, c.incoming), c.merged)
            << "'" << c.existing << "' + '" << c.incoming << "'";
    }

    // An overlap longer than 24 words is not found as such.
    std::string words25, tail;
    for (int i = 0; i < 25; ++i) words25 += (i ? " w" : "w") + std::to_string(i);
    const std::string existing = "start " + words25;
    const std::string incoming = words25 + " end";
    EXPECT_EQ(StreamingTranscriber::mergeTranscript(existing, incoming), existing + " " + incoming);
}

// A chunk's new words meet the transcript so far with a space only where both are written with spaces.
TEST(StreamingTranscriber, MergedChunksMeetWithASpaceOnlyWhereBothAreWrittenWithSpaces) {
    // Each row gives two texts with no words in common, and whether their script puts a space
    // between words. The merge must join them with that separator only.
    for (const auto& row : kScriptJoins) {
        SCOPED_TRACE(row.name);
        const std::string first = row.first, second = row.second;
        EXPECT_EQ(StreamingTranscriber::mergeTranscript(first, second), first + (row.spaced ? " " : "") + second);
    }
}

TEST(StreamingTranscriber, ThrottlesNonFinalUpdatesButCountsTheirRevisions) {
    StreamingRig rig;
    // Each chunk takes 30 ms of (manual) time; at 20 updates a second only every other one is shown.
    rig.engine->chunkText = [&rig](const SampleArray&, const StreamingContext& c) {
        rig.clock.advance(0.030);
        return "w" + std::to_string(c.chunkIndex);
    };
    rig.speak(speechFrames(30));
    rig.settle();
    auto updates = rig.published();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].revision, 1u);
    EXPECT_EQ(updates[1].revision, 3u);
    EXPECT_EQ(updates[1].text, "w1 w2 w3");
    // One more frame and a quiet frame make a final chunk. Its update is revision 4 and is
    // published despite the throttle.
    rig.speak(speechFrames(1));
    rig.quiet();
    rig.settle();
    updates = rig.published();
    EXPECT_EQ(updates.back().revision, 4u);  // the final is never held back
    EXPECT_TRUE(updates.back().isFinal);
}

TEST(StreamingTranscriber, GivesUpAfterThreeFailuresInARow) {
    StreamingRig rig;
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext& c) -> std::string {
        if (c.chunkIndex == 1) return "said";
        throw std::runtime_error("chunk failed");
    };
    ScopedLogCapture log;
    rig.engine->chunkGate.close();  // all five chunks are cut before the first one runs
    // Fifty frames are five chunks. Chunk 4 is the third failure in a row and triggers the
    // fallback. Chunk 5 was already queued, so it still runs and fails, which makes four errors.
    rig.speak(speechFrames(50));    // chunk 1 succeeds, chunks 2 to 5 fail
    rig.engine->chunkGate.open();
    rig.settle();
    EXPECT_EQ(rig.errors, 4);
    EXPECT_EQ(rig.fallbacks, 1);
    EXPECT_TRUE(log.contains("[Streaming] fallback triggered after 3 consecutive failures"));
    const auto updates = rig.published();
    ASSERT_EQ(updates.size(), 2u);
    // On fallback, the text recognised so far is published once as a final, stable update.
    EXPECT_EQ(updates[1], (StreamingUpdate{"said", true, true, 2, 0, 0, 0, 0}));
    // A transcript missing the failed chunks is not the utterance's.
    EXPECT_FALSE(rig.transcriber->completedTranscript());

    rig.speak(speechFrames(10));
    rig.settle();
    // After the fallback, feeds are ignored, so no sixth chunk reaches the engine.
    EXPECT_EQ(rig.engine->chunkCalls().size(), 5u);
    EXPECT_TRUE(log.contains("[Streaming] feed ignored because streaming is disabled"));

    rig.transcriber->reset();  // a new run streams again
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext&) { return std::string("again"); };
    rig.speak(speechFrames(10));
    rig.quiet();
    rig.settle();
    EXPECT_EQ(rig.transcriber->completedTranscript(), "again");
}

TEST(StreamingTranscriber, OnlyAnUnbrokenRunOfFailuresDisablesStreaming) {
    StreamingRig rig;
    int call = 0;
    rig.engine->chunkText = [&call](const SampleArray&, const StreamingContext&) -> std::string {
        ++call;
        if (call == 2) return "ok";
        throw std::runtime_error("chunk failed");
    };
    // Forty frames are four chunks. The success in chunk 2 breaks the run, so at most two failures
    // follow in a row and streaming stays on. The next ten frames still reach the engine as a
    // fifth call.
    rig.speak(speechFrames(40));  // fail, succeed, fail, fail
    rig.settle();
    EXPECT_EQ(rig.errors, 3);
    EXPECT_EQ(rig.fallbacks, 0);
    rig.speak(speechFrames(10));
    rig.settle();
    EXPECT_EQ(call, 5);
}

TEST(StreamingTranscriber, ResultsAndFailuresFromBeforeAResetAreDropped) {
    StreamingRig rig;
    rig.engine->chunkGate.close();
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext& c) -> std::string {
        if (c.chunkIndex == 2) throw std::runtime_error("late failure");
        return "stale";
    };
    // Twenty frames make two chunks. The first is held at the gate and the second queued, both
    // before the reset.
    rig.speak(speechFrames(20));
    ASSERT_TRUE(rig.engine->chunkGate.waitForArrival());
    rig.transcriber->reset();
    ScopedLogCapture log;
    rig.engine->chunkGate.open();
    rig.settle();
    EXPECT_TRUE(rig.published().empty());
    // Both chunks ran after the reset, but their text and chunk 2's failure belong to the old
    // generation, so neither is published nor reported.
    EXPECT_EQ(rig.errors, 0);
    EXPECT_TRUE(log.contains("[Streaming] suppressing stale error from generation"));
    EXPECT_EQ(rig.engine->streamingResets, 2);
}

TEST(StreamingTranscriber, AnUtteranceWithoutTextNeverShowsTheLastOnesText) {
    StreamingRig rig;
    rig.engine->chunkText = [](const SampleArray& audio, const StreamingContext&) {
        // The first sample's sign chooses the text: the positive frames are recognised as "alpha"
        // and the negative ones as nothing.
        return audio[0] > 0 ? std::string("alpha") : std::string();
    };
    rig.speak(speechFrames(12));
    rig.quiet();
    rig.settle();
    EXPECT_EQ(rig.transcriber->completedTranscript(), "alpha");

    // A second utterance recognised as nothing: no final update, and no stale text for its burst.
    rig.speak(SampleArray(512 * 12, -1.0f));
    rig.quiet();
    rig.settle();
    EXPECT_FALSE(rig.transcriber->completedTranscript());
    EXPECT_FALSE(rig.published().back().text.empty());
    EXPECT_EQ(rig.published().size(), 2u);  // alpha (partial), alpha (final), nothing for the second
}

TEST(StreamingTranscriber, WorkQueuedBehindAnUtteranceReadsThatUtterance) {
    StreamingRig rig;
    rig.engine->chunkText = [](const SampleArray& audio, const StreamingContext&) {
        return audio[0] > 0 ? std::string("first") : std::string("second");
    };
    rig.engine->chunkGate.close();
    std::vector<std::promise<std::optional<std::string>>> reads(2);
    // Three frames are less than a chunk, so the quiet frame makes them the first utterance's
    // final chunk, which is held at the gate.
    rig.speak(speechFrames(3));
    rig.quiet();
    // Each job is queued right behind its own utterance's final chunk. It reads that utterance's
    // completed transcript even though the next utterance was fed before any chunk ran.
    rig.transcriber->afterPendingInference([&] { reads[0].set_value(rig.transcriber->completedTranscript()); });
    // The next utterance begins before the first one's chunk has even run.
    rig.speak(SampleArray(512 * 3, -1.0f));
    rig.quiet();
    rig.transcriber->afterPendingInference([&] { reads[1].set_value(rig.transcriber->completedTranscript()); });
    rig.engine->chunkGate.open();
    EXPECT_EQ(reads[0].get_future().get(), "first");
    EXPECT_EQ(reads[1].get_future().get(), "second");
}

TEST(StreamingTranscriber, ANewUtteranceFedWhileTheLastOneFinishesKeepsItsAudio) {
    StreamingRig rig;
    rig.engine->chunkGate.close();
    // The ramp starts at 1, so the first utterance's samples are all positive, unlike the quiet
    // frame of zeros.
    rig.speak(ramp(3000, 1));
    rig.quiet();  // final chunk of the first utterance queued, held at the gate
    ASSERT_TRUE(rig.engine->chunkGate.waitForArrival());
    rig.speak(ramp(3072, 10000));  // the next utterance starts meanwhile (not yet a chunk)
    rig.engine->chunkGate.open();
    rig.settle();
    // 3072 + 2048 = 5120 samples, exactly one chunk of the new utterance.
    rig.speak(ramp(2048, 13072));
    rig.settle();

    const auto calls = rig.engine->chunkCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].context.isFinalChunk);
    EXPECT_EQ(calls[1].audio, ramp(5120, 10000));  // none of it lost
    EXPECT_EQ(calls[1].context.chunkIndex, 1);
    EXPECT_TRUE(calls[1].context.leftContextSamples.empty());  // nothing of the last utterance either
    const auto updates = rig.published();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].text, "w1");  // the new utterance's own text only
    EXPECT_FALSE(updates[1].isFinal);
}

TEST(StreamingTranscriber, AFailedChunkKeepsItsUtteranceOutOfTheCompletedTranscript) {
    StreamingRig rig;
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext& c) -> std::string {
        if (c.chunkIndex == 2) throw std::runtime_error("one bad chunk");
        return "w" + std::to_string(c.chunkIndex);
    };
    // Thirty frames are three chunks, and the quiet frame ends speech as a 512-sample fourth
    // chunk. The failure of chunk 2 leaves the text as w1 w3 w4.
    rig.speak(speechFrames(30));
    rig.quiet();
    rig.settle();
    EXPECT_EQ(rig.errors, 1);
    EXPECT_EQ(rig.published().back().text, "w1 w3 w4");  // the quiet frame that ends speech is the last chunk
    EXPECT_TRUE(rig.published().back().isFinal);
    // One failed chunk is enough to withhold the completed transcript, even though the final
    // update was published.
    EXPECT_FALSE(rig.transcriber->completedTranscript());
}

TEST(StreamingTranscriber, ReportsTheTimingOfEveryChunk) {
    StreamingRig rig;
    // The text is five bytes but the textLength tag expects 4, so length is counted in characters,
    // not bytes.
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext&) { return std::string("caf\xc3\xa9"); };
    rig.speak(speechFrames(12));
    rig.quiet();
    rig.settle();
    ASSERT_EQ(rig.spans.size(), 2u);
    EXPECT_EQ(rig.spans[0].first, "asr.streamingChunk");
    EXPECT_EQ(rig.spans[0].second, (SpanTags{{"audioSamples", "5120"}, {"textLength", "4"}, {"isFinalChunk", "false"}}));
    EXPECT_EQ(rig.spans[1].second.at("isFinalChunk"), "true");
    // Twelve frames fill one 10-frame chunk. The final chunk is the other two speech frames plus
    // the quiet one: 3 × 512 = 1536 samples.
    EXPECT_EQ(rig.spans[1].second.at("audioSamples"), "1536");  // two speech frames and the quiet one
}

TEST(StreamingTranscriber, QueuedWorkOfAReleasedTranscriberDoesNothing) {
    auto rig = std::make_unique<StreamingRig>();
    std::weak_ptr<ScriptedEngine> engine = rig->engine;
    rig->engine->chunkGate.close();
    // Thirty frames are three chunks: the first is held inside the engine and two are queued
    // behind it.
    rig->speak(speechFrames(30));
    ASSERT_TRUE(rig->engine->chunkGate.waitForArrival());
    auto transcriber = std::move(rig->transcriber);
    auto* gate = &rig->engine->chunkGate;
    std::shared_ptr<ScriptedEngine> keepEngine = std::move(rig->engine);
    // From here the rig holds neither the transcriber nor the engine, so only running or queued
    // jobs can keep the engine alive.
    transcriber.reset();  // the running chunk still holds it; the two queued ones find it gone
    gate->open();
    keepEngine.reset();
    // Waits up to ten seconds for the engine to be freed, which happens only once no job still
    // holds it.
    for (int i = 0; i < 2000 && !engine.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(engine.expired());
    // The chunk that was already running may still publish its one update. The two queued chunks
    // must publish nothing.
    EXPECT_TRUE(rig->published().empty() || rig->published().size() == 1);
}
