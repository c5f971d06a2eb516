#include <gtest/gtest.h>

#include "Audio/WaveFileLoader.hpp"
#include "EnergyVADScorer.hpp"
#include "PausedSpeech.hpp"
#include "VAD/SpeechSegmenter.hpp"
#include "VAD/VADProcessor.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

struct Segmentation {
    std::vector<SpeechSegment> closed;
    std::optional<SpeechSegment> atEnd;
};

// Frames the file as the pipeline does, stamping each frame with its place in the file.
Segmentation segment(const SampleArray& samples) {
    VADProcessor processor(std::make_unique<EnergyVADScorer>(), 0.5f, 800, 32);
    ManualClock clock(double(samples.size()) / 16000);
    SpeechSegmenter segmenter(250, 300, clock);
    Segmentation out;
    for (size_t i = 0; i + 512 <= samples.size(); i += 512) {
        AudioChunk frame{SampleArray(samples.begin() + i, samples.begin() + i + 512), 16000, double(i) / 16000};
        if (auto s = segmenter.process(frame, processor.process(frame.samples))) out.closed.push_back(std::move(*s));
    }
    out.atEnd = segmenter.flush(16000);
    return out;
}

}  // namespace

TEST(VADRealSpeech, FindsEachPhraseBetweenKnownPauses) {
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_EQ(spans.size(), 3u);
    const auto result = segment(WaveFileLoader::loadMono16kFloat((dir / "paused.wav").string()));

    ASSERT_EQ(result.closed.size(), spans.size());
    EXPECT_FALSE(result.atEnd);
    for (size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE("phrase " + std::to_string(i));
        const SpeechSegment& s = result.closed[i];
        // Speech starts in the frame that holds the phrase's first sound...
        EXPECT_GE(s.startTime, spans[i].start - 0.032 - 0.001);
        EXPECT_LE(s.startTime, spans[i].start + 0.1);
        // ...and the segment closes after the phrase's last sound plus the 26-frame hang-over.
        EXPECT_GE(s.endTime, spans[i].end + 0.832 - 0.1);
        EXPECT_LE(s.endTime, spans[i].end + 0.832 + 0.1);
        EXPECT_NEAR(double(s.samples.size()) / 16000, s.endTime - s.startTime, 0.001);
    }
}

TEST(VADRealSpeech, ShortPausesAreBridgedIntoOneStretch) {
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 0.5);
    ASSERT_EQ(spans.size(), 3u);
    const auto result = segment(WaveFileLoader::loadMono16kFloat((dir / "paused.wav").string()));
    // Half-second pauses sit inside the hang-over, and the file ends before it runs out.
    EXPECT_TRUE(result.closed.empty());
    ASSERT_TRUE(result.atEnd);
    EXPECT_NEAR(result.atEnd->startTime, spans[0].start, 0.1);
    EXPECT_GE(double(result.atEnd->samples.size()) / 16000, spans[2].end - spans[0].start);
}

TEST(VADRealSpeech, ReadSentenceIsOneStretch) {
    const fs::path file = pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0930.wav";
    if (!fs::exists(file)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const auto result = segment(WaveFileLoader::loadMono16kFloat(file.string()));
    // "he might even have been made amiable himself": read without a pause long enough to close.
    EXPECT_TRUE(result.closed.empty());
    ASSERT_TRUE(result.atEnd);
    EXPECT_NEAR(result.atEnd->startTime, 0.27, 0.1);
    EXPECT_GT(result.atEnd->samples.size(), 16000u * 2);
}
