#include <gtest/gtest.h>

#include <sstream>

#include "Pipeline/DictationPipeline.hpp"
#include "Pipeline/StreamingTranscriber.hpp"
#include "Pipeline/TextMeasures.hpp"
#include "PipelineTestSupport.hpp"
#include "ScriptedAudioSource.hpp"
#include "Shared/Logger.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

StreamingConfig streamingOn(bool enabled = true) { return StreamingConfig(0.32, 2.0, 0, 16000, 20, enabled); }

/// A handler that keeps the message of every error it is given.
std::function<void(std::exception_ptr)> collectingMessages(std::vector<std::string>& messages) {
    return [&messages](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& x) {
            messages.push_back(x.what());
        }
    };
}

SampleArray operator+(SampleArray a, const SampleArray& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A pipeline over a stub capture service, the peak scorer and a scripted engine, with everything it
// tells the main thread.
struct Rig {
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<StubCaptureService> capture;
    PeakScorer* scorer = new PeakScorer;
    std::shared_ptr<VADProcessor> vad;
    std::shared_ptr<SpeechSegmenter> segmenter;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<DictationPipeline> pipeline;
    ManualClock clock{1000};

    std::vector<TranscriptionResult> finals;
    std::vector<StreamingUpdate> partials;
    std::vector<PipelineState> states;
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, SpanTags>> spans;
    int fallbacks = 0;
    double t = 100;  // timestamp of the next chunk

    explicit Rig(StreamingConfig config = streamingOn(false), std::shared_ptr<StreamingProvider> provider = nullptr,
                 int64_t chunkSize = 512, double maxBufferedSeconds = 300,
                 std::shared_ptr<ASRTranscribing> batchEngine = nullptr, int64_t speechPadMs = 800) {
        vad = std::make_shared<VADProcessor>(std::unique_ptr<VADScoring>(scorer), 0.5f, speechPadMs, 32);
        capture = std::make_shared<StubCaptureService>(chunkSize);
        segmenter = std::make_shared<SpeechSegmenter>(250, maxBufferedSeconds, clock);
        pipeline = DictationPipeline::create(capture, vad, segmenter, batchEngine ? batchEngine : engine, provider,
                                             config, executor, clock);
        pipeline->onFinalResult = [this](const TranscriptionResult& r) { finals.push_back(r); };
        pipeline->onPartialResult = [this](const StreamingUpdate& u) { partials.push_back(u); };
        pipeline->onStateChange = [this](PipelineState s) { states.push_back(s); };
        pipeline->onError = collectingMessages(errors);
        pipeline->onSpanComplete = [this](const std::string& n, double, const SpanTags& tags) {
            spans.emplace_back(n, tags);
        };
        pipeline->onStreamingFallback = [this] { ++fallbacks; };
    }

    // Work still queued must not outlive the test (it would run into the process's exit).
    ~Rig() {
        engine->batchGate.open();
        engine->chunkGate.open();
        if (pipeline->state() != PipelineState::idle) pipeline->stop();
        settle();
    }

    // Plays samples in 512-sample chunks through the capture path.
    void play(const SampleArray& samples) {
        for (size_t i = 0; i < samples.size(); i += 512) {
            AudioChunk chunk{SampleArray(samples.begin() + i, samples.begin() + std::min(samples.size(), i + 512)),
                             16000, t};
            t += 0.032;
            capture->deliver(chunk);
        }
    }
    // One burst: speech, then enough quiet for the hang-over to end it.
    void burst(size_t speech = 20) { play(speechFrames(speech) + silenceFrames(27)); }
    // A burst held in recognition, and a stop in the speech after it, whose segment waits behind it;
    // false when the burst did not reach the engine.
    bool stopBehindAHeldBurst() {
        engine->batchGate.close();
        pipeline->start();
        burst(20);
        if (!engine->batchGate.waitForArrival()) return false;
        play(speechFrames(10));
        pipeline->stop();
        return true;
    }
    /// Until the pipeline is idle and the main thread has heard so: the report of its last change is
    /// posted once the change is made.
    bool settle() {
        return pumpUntil(*executor, [this] {
            return pipeline->state() == PipelineState::idle && (states.empty() || states.back() == PipelineState::idle);
        });
    }
    std::vector<std::string> finalTexts() const {
        std::vector<std::string> texts;
        for (const auto& f : finals) texts.push_back(f.text);
        return texts;
    }
};

}  // namespace

TEST(DictationPipeline, AStartWhileRecordingAndAStopWhileIdleDoNothing) {
    Rig rig;
    ScopedLogCapture log;
    rig.pipeline->stop();
    EXPECT_TRUE(log.contains("[Pipeline] stop() called while idle, ignoring"));
    rig.executor->pump();
    EXPECT_TRUE(rig.states.empty());
    EXPECT_EQ(rig.capture->stops, 0);

    rig.pipeline->start();
    EXPECT_EQ(rig.pipeline->state(), PipelineState::capturing);
    EXPECT_EQ(rig.scorer->resets, 1);
    rig.pipeline->start();  // already running: nothing happens
    EXPECT_EQ(rig.capture->starts, 1);
    rig.executor->pump();
    EXPECT_EQ(rig.states, std::vector<PipelineState>{PipelineState::capturing});
}

TEST(DictationPipeline, AFailedCaptureStartIsUndoneAndReported) {
    Rig rig;
    rig.capture->failStart = true;
    std::vector<std::string> startFailures;
    rig.pipeline->onCaptureStartFailure = collectingMessages(startFailures);
    rig.pipeline->start();
    EXPECT_EQ(rig.pipeline->state(), PipelineState::idle);
    rig.executor->pump();
    EXPECT_EQ(rig.states, (std::vector<PipelineState>{PipelineState::capturing, PipelineState::idle}));
    EXPECT_EQ(rig.errors, std::vector<std::string>{"microphone refused"});
    EXPECT_EQ(startFailures, std::vector<std::string>{"microphone refused"});
    rig.pipeline->stop();
    EXPECT_EQ(rig.capture->stops, 0) << "a release after the failure finds nothing running";
}

TEST(DictationPipeline, AScorerThatCannotScoreIsReportedOncePerRun) {
    Rig rig;
    rig.scorer->setFailure("the model has no input named \"input\"");
    ScopedLogCapture log;
    for (int run = 0; run < 2; ++run) {
        rig.pipeline->start();
        rig.play(speechFrames(10) + silenceFrames(10));
        rig.pipeline->stop();
        rig.settle();
    }
    const std::string expected = "Voice activity detection failed: the model has no input named \"input\"";
    EXPECT_EQ(rig.errors, (std::vector<std::string>{expected, expected}));
    EXPECT_TRUE(log.contains("[Pipeline] voice activity detection failed")) << log.text();
}

TEST(DictationPipeline, ReframesChunksIntoVoiceActivityFrames) {
    Rig rig(streamingOn(false), nullptr, 1000);
    rig.pipeline->start();
    // 1000 quiet samples make one frame and leave 488; the next chunk's samples follow them.
    rig.capture->deliver(AudioChunk{SampleArray(1000, 0.0f), 16000, 50.0});
    EXPECT_EQ(rig.scorer->frames, 1);
    rig.capture->deliver(AudioChunk{SampleArray(5000, 1.0f), 16000, 60.0});
    EXPECT_EQ(rig.scorer->frames, 11);
    // The second frame is stamped with the time of its first sample, 512 samples after the first chunk's.
    const auto open = rig.segmenter->flush(16000);
    ASSERT_TRUE(open);
    EXPECT_DOUBLE_EQ(open->startTime, 50.032);
    ASSERT_EQ(open->samples.size(), 5120u);  // ten frames; 368 samples wait for the next chunk
    EXPECT_EQ(open->samples.front(), 0.0f);  // it starts with the 488 quiet samples kept from the first chunk
    EXPECT_EQ(open->samples[488], 1.0f);
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
}

TEST(DictationPipeline, LogsProgressEveryFiftyFramesAndCountsFromZeroAfterStop) {
    Rig rig;
    ScopedLogCapture log;
    rig.pipeline->start();
    rig.play(silenceFrames(49));
    EXPECT_FALSE(log.contains("chunks="));
    rig.play(speechFrames(1));
    EXPECT_TRUE(log.contains("[Pipeline] chunks=50 speech=1 samples_per_chunk=512"));
    rig.pipeline->stop();
    EXPECT_TRUE(log.contains("[Pipeline] stop() called. chunks=50 speech=1"));
    ASSERT_TRUE(rig.settle());
    rig.pipeline->start();
    rig.play(silenceFrames(50));
    EXPECT_TRUE(log.contains("[Pipeline] chunks=50 speech=0 samples_per_chunk=512"));
    rig.pipeline->stop();
}

TEST(DictationPipeline, DeliversABurstAtEveryPauseAndTheOpenSegmentAtStop) {
    Rig rig;
    rig.pipeline->start();
    rig.burst(20);
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 1; }));
    // 20 speech frames and 26 hang-over frames: the quiet frame that closed it is not included.
    EXPECT_EQ(rig.finals[0].text, "batch:" + std::to_string(46 * 512));
    EXPECT_TRUE(rig.finals[0].isFinal);
    EXPECT_NE(rig.finals[0].latencyMs, 12345);  // the pipeline's own measurement replaces the engine's
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.states.back() == PipelineState::capturing; }));

    rig.play(speechFrames(15));
    EXPECT_EQ(rig.pipeline->state(), PipelineState::speechDetected);
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.finalTexts(), (std::vector<std::string>{"batch:23552", "batch:7680"}));
    EXPECT_EQ(rig.states.back(), PipelineState::idle);
    ASSERT_EQ(rig.spans.size(), 2u);
    EXPECT_EQ(rig.spans[1], (std::pair<std::string, SpanTags>{
                                "asr.batchTranscribe", {{"audioSamples", "7680"}, {"textLength", "10"}}}));
}

// The microphone stops on its own in the middle of a phrase: the run ends as a stop would, with the
// open segment as its last burst, delivered once, and the loss is told once. A release that came first
// has ended the run itself; a run begun before the loss reaches the main thread is not told of it.
TEST(DictationPipeline, ALostMicrophoneEndsTheRunAsAStopWould) {
    enum class Case { lost, releasedFirst, nextRunBeganBeforeItWasTold };
    for (const Case c : {Case::lost, Case::releasedFirst, Case::nextRunBeganBeforeItWasTold}) {
        SCOPED_TRACE(int(c));
        Rig rig;
        std::vector<std::string> lost;
        rig.pipeline->onCaptureLost = collectingMessages(lost);
        rig.pipeline->start();
        rig.burst(20);
        rig.play(speechFrames(15));
        if (c == Case::releasedFirst) rig.pipeline->stop();
        rig.capture->onCaptureLost()(std::make_exception_ptr(AudioSourceError("Lost the connection to the sound server.")));
        EXPECT_FALSE(rig.pipeline->isCapturing());
        if (c == Case::nextRunBeganBeforeItWasTold) {
            rig.pipeline->start();
            rig.pipeline->stop();
        } else {
            rig.pipeline->stop();  // the key's release, after the loss: nothing is running
        }
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.finalTexts(), (std::vector<std::string>{"batch:23552", "batch:7680"}));
        EXPECT_EQ(rig.capture->stops, c == Case::nextRunBeganBeforeItWasTold ? 2 : 1);
        EXPECT_EQ(lost, c == Case::lost ? std::vector<std::string>{"Lost the connection to the sound server."}
                                        : std::vector<std::string>{});
        EXPECT_TRUE(rig.errors.empty());
        EXPECT_EQ(rig.states.back(), PipelineState::idle);
    }
}

TEST(DictationPipeline, AStopWithOpenSegmentLetsARunningBurstFinishFirst) {
    Rig rig;
    ASSERT_TRUE(rig.stopBehindAHeldBurst());
    EXPECT_EQ(rig.pipeline->state(), PipelineState::transcribing);
    rig.engine->batchGate.open();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.finalTexts(), (std::vector<std::string>{"batch:23552", "batch:5120"}));
    // The burst sets capturing when it finishes; the stop final then ends the run.
    auto last = std::find(rig.states.rbegin(), rig.states.rend(), PipelineState::capturing);
    EXPECT_NE(last, rig.states.rend());
    EXPECT_EQ(rig.states.back(), PipelineState::idle);
}

TEST(DictationPipeline, WholeCaptureFallbackNeedsAFullFrameOrChunk) {
    struct Case {
        int64_t chunkSize;
        size_t captured;
        bool recognised;
    };
    const Case cases[] = {{512, 511, false}, {512, 512, true}, {1024, 1023, false}, {1024, 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.captured) + " samples with chunks of " + std::to_string(c.chunkSize));
        Rig rig(streamingOn(false), nullptr, c.chunkSize);
        ScopedLogCapture log;
        rig.pipeline->start();
        rig.capture->recording = SampleArray(c.captured, 0.0f);  // quiet: no segment
        rig.pipeline->stop();
        if (!c.recognised) {
            EXPECT_TRUE(log.contains("[Pipeline] No segment to flush"));
            EXPECT_EQ(rig.pipeline->state(), PipelineState::idle);
        }
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.finals.size(), c.recognised ? 1u : 0u);
        if (c.recognised) {
            EXPECT_EQ(rig.finals[0].text, "batch:" + std::to_string(c.captured));
            EXPECT_TRUE(log.contains("[Pipeline] No segment flushed; using full-audio fallback"));
        }
    }
}

TEST(DictationPipeline, AfterBurstsTheWholeCaptureIsNotRecognisedAgain) {
    Rig rig;
    rig.pipeline->start();
    rig.burst(20);
    rig.burst(20);
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 2; }));
    rig.play(silenceFrames(20));
    ScopedLogCapture log;
    rig.pipeline->stop();  // no open segment, and a long capture
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.finals.size(), 2u) << "the whole recording was delivered again";
    EXPECT_EQ(rig.engine->batchCalls().size(), 2u);
    EXPECT_FALSE(log.contains("full-audio fallback"));
}

// The user presses again while the last recording's burst is still being recognised: the microphone
// opens at once, and the new recording is recognised after the old one, each burst once.
TEST(DictationPipeline, ARunStartedWhileTheLastIsRecognisedRecordsAtOnceAndDeliversInSpokenOrder) {
    // Each run speaks at its own loudness, and every text the engine gives names the run it heard.
    auto runOf = [](const SampleArray& audio) {
        const float peak = audio.empty() ? 0 : *std::max_element(audio.begin(), audio.end());
        return std::string(peak > 0.8f ? "first" : peak > 0.5f ? "second" : "");
    };
    const struct Case {
        const char* name;
        StreamingConfig config;
        bool streamingHeld;
    } cases[] = {{"batch recognition", streamingOn(false), false},
                 {"streaming, its chunks still held", streamingOn(), true},
                 {"streaming, the stop final still held", streamingOn(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        rig.engine->batchText = [&](const SampleArray& audio) { return runOf(audio) + " batch"; };
        rig.engine->chunkText = [&](const SampleArray& audio, const StreamingContext& context) {
            const std::string run = runOf(audio);
            return run.empty() ? run : run + "-" + std::to_string(context.chunkIndex);
        };
        (c.streamingHeld ? rig.engine->chunkGate : rig.engine->batchGate).close();
        rig.pipeline->start();
        rig.play(SampleArray(20 * 512, 0.9f) + silenceFrames(27));
        rig.play(SampleArray(10 * 512, 0.9f));  // open at the release: the stop final
        rig.pipeline->stop();
        EXPECT_EQ(rig.pipeline->state(), PipelineState::transcribing);

        rig.pipeline->start();
        EXPECT_EQ(rig.capture->starts, 2) << "the microphone opens at the press";
        EXPECT_EQ(rig.pipeline->state(), PipelineState::capturing);
        rig.play(SampleArray(20 * 512, 0.7f) + silenceFrames(27));
        rig.play(SampleArray(10 * 512, 0.7f));
        rig.pipeline->stop();
        rig.engine->chunkGate.open();
        rig.engine->batchGate.open();
        ASSERT_TRUE(rig.settle());

        const auto texts = rig.finalTexts();
        ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string run = i < 2 ? "first" : "second";
            EXPECT_EQ(texts[i].rfind(run, 0), 0u) << "in spoken order, each once: " << ::testing::PrintToString(texts);
            EXPECT_EQ(texts[i].find(i < 2 ? "second" : "first"), std::string::npos) << texts[i];
        }
        EXPECT_EQ(std::count(rig.states.begin(), rig.states.end(), PipelineState::idle), 1)
            << "idle only once everything was delivered";
        EXPECT_EQ(rig.states.back(), PipelineState::idle);
    }
}

TEST(DictationPipeline, ABurstStillRunningAtAStopWithoutSegmentDelivers) {
    Rig rig;
    rig.engine->batchGate.close();
    rig.pipeline->start();
    rig.burst(20);
    ASSERT_TRUE(rig.engine->batchGate.waitForArrival());
    rig.play(silenceFrames(10));  // later quiet frames show "capturing" while the burst runs
    EXPECT_EQ(rig.pipeline->state(), PipelineState::capturing);
    ScopedLogCapture log;
    rig.pipeline->stop();
    EXPECT_TRUE(log.contains("No segment to flush, but transcription in flight"));
    rig.engine->batchGate.open();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.finalTexts(), std::vector<std::string>{"batch:23552"});
}

// An engine that does not answer the stop keeps the close from ending: the log then names every
// recording left unrecognised, the one under way and the one queued behind it, once, also after the
// recognition ends later.
TEST(DictationPipeline, AFailedCloseNamesEveryRecordingItLeavesOnce) {
    Rig rig;
    ASSERT_TRUE(rig.stopBehindAHeldBurst());
    ScopedLogCapture log;
    EXPECT_FALSE(rig.pipeline->close(std::chrono::milliseconds(50)));
    const auto named = [&] {
        std::vector<std::string> lines;
        std::istringstream text(log.text());
        for (std::string line; std::getline(text, line);)
            if (line.find("Not recognised as the pipeline closes") != std::string::npos) lines.push_back(line);
        return lines;
    };
    EXPECT_EQ(named(), (std::vector<std::string>{
                           "[Pipeline] Not recognised as the pipeline closes: a recording of 1.5 s, whose stopped "
                           "recognition has not ended",
                           "[Pipeline] Not recognised as the pipeline closes: a recording of 0.3 s, dropped"}));
    rig.engine->batchGate.open();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(named().size(), 2u) << log.text();
}

TEST(DictationPipeline, ABurstQueuedBehindStreamingWorkStillDeliversAfterStop) {
    Rig rig(streamingOn());
    rig.engine->chunkGate.close();
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext&) { return std::string(); };
    rig.pipeline->start();
    rig.burst(20);  // its burst waits behind the streaming chunks held at the gate
    ASSERT_TRUE(rig.engine->chunkGate.waitForArrival());
    rig.play(speechFrames(12));
    rig.pipeline->stop();
    rig.engine->chunkGate.open();
    ASSERT_TRUE(rig.settle());
    // Streaming found no text, so both come from batch recognition: the burst, then the open segment.
    EXPECT_EQ(rig.finalTexts(), (std::vector<std::string>{"batch:23552", "batch:6144"}));
}

TEST(DictationPipeline, ABurstTakesTheStreamingTextOfItsOwnUtteranceOnly) {
    Rig rig(streamingOn());
    int utterance = 0;
    rig.engine->chunkText = [&utterance](const SampleArray&, const StreamingContext& c) -> std::string {
        if (c.chunkIndex == 1) ++utterance;
        return utterance == 2 ? std::string() : "words" + std::to_string(utterance) + "_" + std::to_string(c.chunkIndex);
    };
    rig.pipeline->start();
    rig.burst(20);  // utterance 1: streaming text
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 1; }));
    EXPECT_EQ(rig.finals[0].text, "words1_1 words1_2 words1_3 words1_4 words1_5");
    EXPECT_EQ(rig.finals[0].latencyMs, 0);
    EXPECT_EQ(rig.engine->batchCalls().size(), 0u);

    rig.burst(20);  // utterance 2: streaming hears nothing; the burst must not get utterance 1's text
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 2; }));
    EXPECT_EQ(rig.finals[1].text, "batch:23552");

    rig.pipeline->stop();  // nothing open: the stop final must not repeat the last burst
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.finals.size(), 2u);
    EXPECT_FALSE(rig.partials.empty());
}

// A burst answered with the provider's transcript took the time from the end of its speech until that
// transcript was complete: the history shows it as the time the dictation's recognition took.
TEST(DictationPipeline, AStreamingTranscriptTookTheTimeFromTheEndOfItsSpeech) {
    Rig rig(streamingOn());
    rig.engine->chunkGate.close();
    rig.pipeline->start();
    rig.burst(20);
    ASSERT_TRUE(rig.engine->chunkGate.waitForArrival());
    rig.clock.advance(0.25);  // the provider's last chunks are still being recognised
    rig.engine->chunkGate.open();
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 1; }));
    EXPECT_EQ(rig.engine->batchCalls().size(), 0u) << "the provider's transcript, not a batch recognition";
    EXPECT_DOUBLE_EQ(rig.finals[0].latencyMs, 250);
}

TEST(DictationPipeline, ForcedCutsAreRecognisedInBatch) {
    // One second of buffer: a long stretch is cut while speech goes on; neither part is a whole utterance.
    Rig rig(streamingOn(), nullptr, 512, 1.0);
    rig.pipeline->start();
    rig.burst(4);  // 30 frames with the hang-over: one whole utterance, with its streaming text
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 1; }));
    EXPECT_EQ(rig.finals[0].text, "w1 w2 w3 w4");
    // Cut after 32 frames (16384 samples); the rest (4 speech, 26 hang-over frames) closes at the pause.
    // The provider's transcript covers both parts, so neither may take it.
    rig.play(speechFrames(36) + silenceFrames(27));
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 3; }));
    EXPECT_EQ(rig.finals[1].text, "batch:16384");
    EXPECT_EQ(rig.finals[2].text, "batch:15360");
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
}

TEST(DictationPipeline, StreamingStopWithoutAudioUsesTheTranscriptOfUncoveredSpeech) {
    // A short hang-over, so that a short word makes no segment (7 frames < 250 ms) but the provider hears it.
    Rig rig(streamingOn(), nullptr, 512, 300, nullptr, 0);
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext&) { return std::string("hi"); };
    rig.pipeline->start();
    rig.play(speechFrames(5) + silenceFrames(5));
    rig.capture->recording.clear();  // and no capture to fall back on
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(rig.finals.size(), 1u);
    EXPECT_EQ(rig.finals[0], (TranscriptionResult{"hi", {}, true, 0}));

    Rig quiet(streamingOn());
    ScopedLogCapture log;
    quiet.pipeline->start();
    quiet.play(silenceFrames(5));
    quiet.capture->recording.clear();
    quiet.pipeline->stop();
    ASSERT_TRUE(quiet.settle());
    EXPECT_TRUE(quiet.finals.empty());
    EXPECT_TRUE(log.contains("[Pipeline] No final result available on stop"));
}

TEST(DictationPipeline, StreamingStopRecognisesTheOpenSegmentInBatch) {
    Rig rig(streamingOn());
    rig.pipeline->start();
    rig.play(speechFrames(30));
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(rig.finals.size(), 1u);
    EXPECT_EQ(rig.finals[0].text, "batch:15360");
    // Partial results arrived while the run was on; the transcript was not used for the stop final.
    EXPECT_FALSE(rig.partials.empty());
}

TEST(DictationPipeline, RecognitionFailuresAreReportedAndTheRunStillEnds) {
    Rig rig;
    rig.engine->failBatch = true;
    ScopedLogCapture log;
    rig.pipeline->start();
    rig.burst(20);
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.errors.size() == 1; }));
    rig.play(speechFrames(10));
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.errors.size(), 2u);
    EXPECT_TRUE(rig.finals.empty());
    EXPECT_TRUE(log.contains("[Pipeline] Transcription error: engine failed"));
}

TEST(DictationPipeline, ChoosesItsStreamingProvider) {
    auto given = StreamingTranscriber::create(std::make_shared<ScriptedEngine>(), streamingOn());
    EXPECT_EQ(Rig(streamingOn(false), given).pipeline->streamingProvider(), nullptr);
    EXPECT_EQ(Rig(streamingOn(), given).pipeline->streamingProvider(), given);
    EXPECT_NE(dynamic_cast<StreamingTranscriber*>(Rig(streamingOn()).pipeline->streamingProvider().get()), nullptr);
    EXPECT_EQ(Rig(streamingOn(), nullptr, 512, 300, std::make_shared<BatchOnlyEngine>()).pipeline->streamingProvider(),
              nullptr);
}

TEST(DictationPipeline, ForwardsProviderFallbackAndPartialsOnlyWhileRunning) {
    Rig rig(streamingOn());
    rig.engine->chunkText = [](const SampleArray&, const StreamingContext&) -> std::string {
        throw std::runtime_error("chunk failed");
    };
    rig.engine->chunkGate.close();
    rig.pipeline->start();
    rig.play(speechFrames(40));
    rig.engine->chunkGate.open();
    // Three failures give up streaming; the fourth chunk, already queued, still reports its failure.
    ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.fallbacks == 1 && rig.errors.size() == 4; }));
    rig.pipeline->stop();
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(rig.finals.size(), 1u);  // batch recognition is unaffected

    // An update that arrives when no run is on goes nowhere.
    const size_t partials = rig.partials.size();
    rig.pipeline->streamingProvider()->onUpdate(StreamingUpdate{"late", true, true, 99, 0, 0, 0, 0});
    rig.executor->pump();
    EXPECT_EQ(rig.partials.size(), partials);
}

TEST(DictationPipeline, CallbacksOnlyEverRunOnTheMainThread) {
    // Real capture service, with a scripted device playing on a thread of its own.
    ScriptedAudioSource::Script script;
    script.format = AudioFormat{16000, 1, AudioSampleFormat::float32, true};
    auto executor = std::make_shared<ManualExecutor>();
    auto capture = std::make_shared<AudioCaptureService>(512, executor, std::make_unique<ScriptedAudioSource>(script));
    auto vad = std::make_shared<VADProcessor>(std::make_unique<PeakScorer>(), 0.5f);
    auto engine = std::make_shared<ScriptedEngine>();
    auto pipeline = DictationPipeline::create(capture, vad, std::make_shared<SpeechSegmenter>(), engine, nullptr,
                                              streamingOn(), executor);
    std::vector<std::thread::id> threads;
    std::vector<std::string> finals;
    pipeline->onStateChange = [&](PipelineState) { threads.push_back(std::this_thread::get_id()); };
    pipeline->onPartialResult = [&](const StreamingUpdate&) { threads.push_back(std::this_thread::get_id()); };
    pipeline->onSpanComplete = [&](const std::string&, double, const SpanTags&) {
        threads.push_back(std::this_thread::get_id());
    };
    pipeline->onFinalResult = [&](const TranscriptionResult& r) {
        threads.push_back(std::this_thread::get_id());
        finals.push_back(r.text);
    };

    pipeline->start();
    std::thread device([&] {
        const SampleArray speech = speechFrames(20) + silenceFrames(27) + speechFrames(20);
        for (size_t i = 0; i < speech.size(); i += 1024) {
            script.play(SampleArray(speech.begin() + i, speech.begin() + std::min(speech.size(), i + 1024)));
        }
    });
    device.join();
    // Nothing is pumped yet: stop must not wait for the main thread, which is this one.
    pipeline->stop();
    EXPECT_TRUE(threads.empty());
    ASSERT_TRUE(pumpUntil(*executor, [&] { return pipeline->state() == PipelineState::idle && finals.size() == 2; }));
    capture->stopCapture();  // the capture queue has handed the pipeline back to this thread
    executor->pump();
    ASSERT_FALSE(threads.empty());
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(DictationPipeline, DictatedTextReachesTheLogOnlyWithDebugLogging) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug on" : "debug off");
        Log::setDebugEnabled(debug);
        Rig rig(streamingOn());
        rig.engine->chunkText = [](const SampleArray&, const StreamingContext&) { return std::string("secret"); };
        rig.engine->batchText = [](const SampleArray&) { return std::string("private words"); };
        ScopedLogCapture log;
        rig.pipeline->start();
        rig.burst(12);
        ASSERT_TRUE(pumpUntil(*rig.executor, [&] { return rig.finals.size() == 1; }));
        rig.play(speechFrames(12));
        rig.pipeline->stop();
        ASSERT_TRUE(rig.settle());
        EXPECT_TRUE(log.contains("[Pipeline] Mid-speech streaming result: "));
        EXPECT_TRUE(log.contains("[Pipeline] Stop batch result: "));
        EXPECT_EQ(log.contains("secret"), debug) << log.text();
        EXPECT_EQ(log.contains("private words"), debug) << log.text();
    }
    Log::setDebugEnabled(false);
}

TEST(DictationPipeline, JudgesStreamingTextQuality) {
    auto repeated = [](const std::string& word, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += (i ? " " : "") + word;
        return text;
    };
    struct Case {
        std::string text;
        bool preferBatch;
    };
    const Case cases[] = {
        {repeated("the", 12), true},
        {repeated("the", 11), false},  // short texts always pass
        {"a b c d x y a b c d z w", true},   // 8 of 12 distinct, but a b c d recurs 6 later
        {"a a a a b c d e f g h i", false},  // "a a a" recurs only overlapping itself
        {"one two three four five six seven eight nine ten eleven twelve", false},
        {"one two three x one two three y z w v u", true},  // a 3-gram recurs
        {"Hello, hello! HELLO hello hello hello hello hello hello hello hello hello", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DictationPipeline::shouldPreferBatchForStreamingText(c.text), c.preferBatch) << c.text;
    }
    EXPECT_EQ(normalizedTokens("Hello, hello!"), (std::vector<std::string>{"hello", "hello"}));
    EXPECT_EQ(normalizedTokens("Gr\xc3\x9c\xc3\x9f""E, 42x"), (std::vector<std::string>{"gr\xc3\xbc\xc3\x9f""e", "42x"}));
    EXPECT_FALSE(DictationPipeline::hasRepeatedNGram({"a", "b", "a"}, 2));
    EXPECT_FALSE(DictationPipeline::hasRepeatedNGram({"a", "b", "a", "b"}, 0));
    EXPECT_TRUE(DictationPipeline::hasRepeatedNGram({"a", "b", "a", "b"}, 2));
}
