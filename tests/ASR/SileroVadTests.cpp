#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ASR/OnnxSessions.hpp"
#include "GeneratedModels.hpp"
#include "SpeechAudio.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

constexpr size_t kFrame = 512;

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
std::vector<Span> makePausedSpeech(const fs::path& wav) {
    const fs::path spans = wav.parent_path() / "spans.txt";
    std::string command = systemPython() + " " + (fixturesDir() / "make_paused_speech.py").string() + " " +
                          wav.string() + " > " + spans.string();
    EXPECT_EQ(runCommand(command), 0);
    std::vector<Span> result;
    std::ifstream in(spans);
    for (Span span{}; in >> span.start >> span.end;) result.push_back(span);
    return result;
}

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

    session.reset();
    std::mt19937 random(3);
    std::normal_distribution<float> hiss(0.0f, 0.001f);  // about -60 dBFS
    std::vector<float> quiet(16000 * 2);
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
        bool inPhrase = false, inPause = true;
        for (const auto& s : spans) {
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
    EXPECT_EQ(pauseLow, pause);
}
