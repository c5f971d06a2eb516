/*
 * Checks the Silero VAD session and OnnxVADScorer on recorded speech, on synthetic phrases with
 * known pauses, and on silence and noise. It also runs VADProcessor and SpeechSegmenter together
 * to cut segments at the pauses. Audio is fed in order as whole frames of 512 samples at 16 kHz,
 * 32 ms each. The session and scorer keep state between frames and are reset before unrelated
 * audio.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ASR/OnnxSessions.hpp"
#include "GeneratedModels.hpp"
#include "SpeechAudio.hpp"
#include "VAD/OnnxVADScorer.hpp"
#include "VAD/SpeechSegmenter.hpp"
#include "VAD/VADProcessor.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// 512 samples, or 32 ms at 16 kHz, the only frame size the session accepts.
constexpr size_t kFrame = 512;

// Scores consecutive whole frames in order and drops a trailing partial frame; for example, 1300
// samples give 2 scores.
std::vector<float> scoreFrames(OnnxVADSession& session, const std::vector<float>& samples) {
    std::vector<float> scores;
    for (size_t start = 0; start + kFrame <= samples.size(); start += kFrame)
        scores.push_back(session.speechProbability(SampleArray(samples.begin() + start, samples.begin() + start + kFrame)));
    return scores;
}

struct Span {
    double start, end;
};

// espeak-ng phrases with known pauses between them, as 16 kHz mono.
std::vector<Span> makePausedSpeech(const fs::path& wav, double pauseSeconds = 1.5) {
    // The script writes the wav file and prints one start and end time in seconds for each phrase,
    // which go to spans.txt.
    const fs::path spans = wav.parent_path() / "spans.txt";
    std::string command = systemPython() + " " + (fixturesDir() / "make_paused_speech.py").string() + " " +
                          wav.string() + " " + std::to_string(pauseSeconds) + " > " + spans.string();
    EXPECT_EQ(runCommand(command), 0);
    std::vector<Span> result;
    std::ifstream in(spans);
    // Reading stops at the first pair that fails to parse.
    for (Span span{}; in >> span.start >> span.end;) result.push_back(span);
    return result;
}

// Start time of a frame; frame 10 starts at 5120 / 16000 = 0.32 s.
double frameTime(size_t index) { return static_cast<double>(index * kFrame) / 16000.0; }

}  // namespace

TEST(SileroVad, ReadSpeechScoresHighAndSilenceLow) {
    if (pocketsphinxData().empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    OnnxVADSession session(sileroModel());
    auto speech = readMonoSound((pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav").string());
    ASSERT_GT(speech.size(), 16000u);
    auto scores = scoreFrames(session, speech);
    size_t high = 0;
    float peak = 0;
    for (float p : scores) {
        ASSERT_GE(p, 0.0f);
        ASSERT_LE(p, 1.0f);
        high += p > 0.5f;
        peak = std::max(peak, p);
    }
    EXPECT_GT(peak, 0.9f);
    EXPECT_GT(static_cast<double>(high), 0.5 * static_cast<double>(scores.size())) << "a sentence read without pauses";

    // The reset clears the state left by the speech before the quiet audio is scored.
    session.reset();
    std::mt19937 random(3);
    std::normal_distribution<float> hiss(0.0f, 0.001f);  // about -60 dBFS
    std::vector<float> quiet(16000 * 2);
    // One second of digital silence followed by one second of faint noise.
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = i < 16000 ? 0.0f : hiss(random);
    for (float p : scoreFrames(session, quiet)) EXPECT_LT(p, 0.1f);
}

TEST(SileroVad, SyntheticPhrasesScoreHighAndTheirPausesLow) {
    TempDir dir;
    auto spans = makePausedSpeech(dir / "paused.wav");
    ASSERT_EQ(spans.size(), 3u);
    OnnxVADSession session(sileroModel());
    int rate = 0;
    auto samples = readMonoSound((dir / "paused.wav").string(), &rate);
    ASSERT_EQ(rate, 16000);
    auto scores = scoreFrames(session, samples);

    size_t inside = 0, insideHigh = 0, pause = 0, pauseLow = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
        const double t = frameTime(i);
        // A frame can fall in neither class, near a phrase edge, and is then left out of both
        // counts.
        bool inPhrase = false, inPause = true;
        for (const auto& s : spans) {
            // A phrase frame lies wholly inside a span, more than 0.1 s from each edge; 0.032 is
            // the frame length.
            if (t > s.start + 0.1 && t + 0.032 < s.end - 0.1) inPhrase = true;
            // Away from each phrase by more than the model's own reaction time.
            if (t + 0.032 > s.start - 0.2 && t < s.end + 0.4) inPause = false;
        }
        if (inPhrase) {
            ++inside;
            insideHigh += scores[i] > 0.5f;
        } else if (inPause) {
            ++pause;
            pauseLow += scores[i] < 0.5f;
        }
    }
    ASSERT_GT(inside, 50u);
    ASSERT_GT(pause, 40u);
    EXPECT_GT(static_cast<double>(insideHigh), 0.7 * static_cast<double>(inside));
    // Every pause frame must score low, while 30% of the phrase frames are allowed to miss.
    EXPECT_EQ(pauseLow, pause);
}

TEST(SileroVad, ProcessorAndSegmenterCutPhrasesAtPausesLongerThanTheHangOver) {
    struct Case {
        double pause;
        size_t segments;
    };
    // Three phrases with 1.5 s pauses must give three segments, and with 0.4 s pauses one merged
    // segment.
    for (const Case c : {Case{1.5, 3}, Case{0.4, 1}}) {
        SCOPED_TRACE("pause " + std::to_string(c.pause));
        TempDir dir;
        auto spans = makePausedSpeech(dir / "paused.wav", c.pause);
        ASSERT_EQ(spans.size(), 3u);
        auto samples = readMonoSound((dir / "paused.wav").string());
        VADProcessor processor(std::make_unique<OnnxVADScorer>(sileroModel()), 0.5f, 800, 32);
        SpeechSegmenter segmenter(250, 300);
        std::vector<SpeechSegment> segments;
        for (size_t start = 0; start + kFrame <= samples.size(); start += kFrame) {
            AudioChunk frame{SampleArray(samples.begin() + start, samples.begin() + start + kFrame), 16000,
                             frameTime(start / kFrame)};
            // The segmenter takes each frame with the processor's decision for it and returns a
            // segment only when one closes.
            if (auto segment = segmenter.process(frame, processor.process(frame.samples))) segments.push_back(*segment);
        }
        // Only segments closed by a pause get end-time checks, because flush closes the last one
        // at the current time.
        const size_t closedByPause = segments.size();
        if (auto last = segmenter.flush(16000)) segments.push_back(*last);  // ends "now"
        ASSERT_EQ(segments.size(), c.segments);
        for (size_t i = 0; i < segments.size(); ++i) {
            const Span first = spans[i];
            // With one merged segment, it runs from the first phrase's start to the last phrase's
            // end.
            const Span last = c.segments == 3 ? spans[i] : spans[2];
            // Speech starts on the first frame above the threshold and ends with the hang-over.
            EXPECT_GE(segments[i].startTime, first.start - 0.2);
            EXPECT_LE(segments[i].startTime, first.start + 0.15);
            if (i < closedByPause) {
                // A segment closed by a pause ends between 0.6 s and 1.3 s after its last phrase
                // ends.
                EXPECT_GE(segments[i].endTime, last.end + 0.6);
                EXPECT_LE(segments[i].endTime, last.end + 1.3);
            }
            EXPECT_EQ(segments[i].sampleRate, 16000);
        }
    }
}

TEST(SileroVad, ScorerRefusesBadModelsAndNeverFailsToScore) {
    EXPECT_THROW(OnnxVADScorer("/nonexistent/silero_vad_v5.onnx"), OnnxRuntimeError);
    try {
        // A model without the VAD inputs still loads, so any throw here is reported as a failure.
        OnnxVADScorer scorer(model("decoder_s1.onnx"));
        std::vector<float> frame(512, 0.1f);
        EXPECT_EQ(scorer.speechProbability(frame), 0.0f) << "a model without the VAD inputs scores nothing";
        // Instead of throwing, the scorer records a failure message that callers can read.
        ASSERT_TRUE(scorer.lastFailure()) << "and says why, so the pipeline can report it";
        EXPECT_FALSE(scorer.lastFailure()->empty());
    } catch (const OnnxRuntimeError& error) {
        ADD_FAILURE() << error.what();
    }
    OnnxVADScorer scorer(sileroModel());
    // The wrong frame length scores 0 and records a failure.
    EXPECT_EQ(scorer.speechProbability(SampleArray(100, 0.5f)), 0.0f);
    EXPECT_EQ(OnnxRuntimeBridge::lastError(), "Silero VAD expects exactly 512 samples at 16kHz per call");
    EXPECT_TRUE(scorer.lastFailure());
    scorer.reset();
    EXPECT_LT(scorer.speechProbability(SampleArray(512, 0.0f)), 0.1f);
    // After a successful score on silence, lastFailure is empty again, so it reflects only the
    // most recent call.
    EXPECT_FALSE(scorer.lastFailure());
}
