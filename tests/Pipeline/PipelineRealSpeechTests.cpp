#include <gtest/gtest.h>

#include <regex>

#include "Audio/WaveFileLoader.hpp"
#include "DeterministicTestEngine.hpp"
#include "EnergyVADScorer.hpp"
#include "Pipeline/DictationPipeline.hpp"
#include "PipelineTestSupport.hpp"
#include "PausedSpeech.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

struct Replay {
    std::vector<TranscriptionResult> finals;
    std::vector<StreamingUpdate> partials;
};

// Plays the samples through the pipeline in 512-sample frames, as the replay tool does.
Replay replay(const SampleArray& samples, bool streaming) {
    auto executor = std::make_shared<ManualExecutor>();
    auto capture = std::make_shared<AudioCaptureService>(512, executor);
    auto pipeline = DictationPipeline::create(
        capture,
        std::make_shared<VADProcessor>(std::make_unique<EnergyVADScorer>(), 0.5f), std::make_shared<SpeechSegmenter>(),
        std::make_shared<DeterministicTestEngine>(), nullptr,
        StreamingConfig(0.32, 2.0, 0, 16000, 20, streaming), executor);
    Replay out;
    pipeline->onFinalResult = [&](const TranscriptionResult& r) { out.finals.push_back(r); };
    pipeline->onPartialResult = [&](const StreamingUpdate& u) { out.partials.push_back(u); };
    for (size_t i = 0; i < samples.size(); i += 512) {
        const size_t end = std::min(samples.size(), i + 512);
        pipeline->processFixtureChunk(
            AudioChunk{SampleArray(samples.begin() + i, samples.begin() + end), 16000, double(i) / 16000});
        executor->pump();
    }
    pipeline->stop();
    EXPECT_TRUE(pumpUntil(*executor, [&] { return pipeline->state() == PipelineState::idle; }));
    // The capture queue hands the pipeline back to the main thread after the run's end, which may be
    // after it read idle: a stop queued behind that returns once it was handed over.
    capture->stopCapture();
    executor->pump();
    return out;
}

// The sample count the test engine reports: "2.40 s of audio (38400 samples)".
size_t samplesOf(const TranscriptionResult& result) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(result.text, match, std::regex(R"(\((\d+) samples\))"))) << result.text;
    return match.empty() ? 0 : std::stoul(match[1]);
}

}  // namespace

TEST(PipelineRealSpeech, OneBurstPerPhraseBetweenKnownPauses) {
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_EQ(spans.size(), 3u);
    const Replay result = replay(WaveFileLoader::loadMono16kFloat((dir / "paused.wav").string()), false);
    ASSERT_EQ(result.finals.size(), spans.size()) << "one burst per phrase, and no stop final after the last pause";
    for (size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE("phrase " + std::to_string(i));
        // Each burst is its phrase plus the hang-over of 26 frames (0.832 s).
        EXPECT_NEAR(double(samplesOf(result.finals[i])) / 16000, spans[i].end - spans[i].start + 0.832, 0.15);
    }
    EXPECT_TRUE(result.partials.empty());
}

TEST(PipelineRealSpeech, StreamingGivesPartialsAndEachBurstItsOwnTranscript) {
    TempDir dir;
    const auto spans = makePausedSpeech(dir / "paused.wav", 1.5);
    ASSERT_EQ(spans.size(), 3u);
    const Replay result = replay(WaveFileLoader::loadMono16kFloat((dir / "paused.wav").string()), true);
    ASSERT_EQ(result.finals.size(), 3u);
    for (size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE("phrase " + std::to_string(i));
        // The test engine names the chunks it heard: the utterance's own, counted from one.
        EXPECT_EQ(result.finals[i].text.rfind("chunk1 chunk2", 0), 0u) << result.finals[i].text;
        EXPECT_GT(result.finals[i].latencyMs, 0) << "the time from the end of its speech to its transcript";
        const size_t chunks = std::count(result.finals[i].text.begin(), result.finals[i].text.end(), ' ') + 1;
        EXPECT_NEAR(double(chunks) * 0.32, spans[i].end - spans[i].start + 0.832, 0.4);
    }
    ASSERT_FALSE(result.partials.empty());
    EXPECT_EQ(std::count_if(result.partials.begin(), result.partials.end(), [](auto& u) { return u.isFinal; }), 3);
}

TEST(PipelineRealSpeech, ReadSentencesSeparatedBySilence) {
    const fs::path folder = pocketsphinxData() / "librivox";
    if (!fs::exists(folder)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const char* files[] = {"0870", "0880", "0890", "0920", "0930"};
    SampleArray all;
    std::vector<size_t> lengths;
    for (const char* id : files) {
        SampleArray sentence = WaveFileLoader::loadMono16kFloat(
            (folder / ("sense_and_sensibility_01_austen_64kb-" + std::string(id) + ".wav")).string());
        lengths.push_back(sentence.size());
        all.insert(all.end(), sentence.begin(), sentence.end());
        all.insert(all.end(), 16000 * 3 / 2, 0.0f);  // 1.5 s between sentences
    }
    const Replay result = replay(all, false);
    ASSERT_EQ(result.finals.size(), 5u);
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // Most of the recording is speech; its quiet lead-in is not, the hang-over is added.
        const double burst = double(samplesOf(result.finals[i])) / 16000;
        const double recording = double(lengths[i]) / 16000;
        EXPECT_GT(burst, recording - 0.5);
        EXPECT_LT(burst, recording + 0.9);
    }
}
