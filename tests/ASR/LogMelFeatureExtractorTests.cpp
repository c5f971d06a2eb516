/*
 * Checks the log-mel feature extractor built from the engine's standard configuration against a
 * Python reference script. It also pins down frame counts, the all-zero output for empty, silent
 * and one-frame input, the centre padding rule, the window and filter bank shapes, and the
 * configuration errors. The reference runs as a child process through temporary files: raw float32
 * samples go in, and a frame count on stdout plus bin-major float32 features come back. Every test
 * shares one extractor that is built on first use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ASR/ParakeetEngine.hpp"
#include "Audio/LogMelFeatureExtractor.hpp"
#include "SpeechAudio.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// The function-local static is built once on the first call and reused by every test, so the tests
// rely on extractFeatures being const and carrying nothing from one call to the next.
const AudioFeatureExtractor& standardExtractor() {
    static AudioFeatureExtractor extractor(ParakeetEngine::standardFeatureConfiguration());
    return extractor;
}

// Runs the numpy reference over the samples; returns its bin-major features.
std::vector<float> referenceFeatures(const std::vector<float>& samples, int64_t& frames) {
    TempDir dir;
    {
        // The inner scope closes the stream, which flushes the samples to disk before the script
        // reads them.
        std::ofstream out(dir / "in.f32", std::ios::binary);
        // Writes raw 4-byte floats with no header, so the byte count is samples.size() * 4.
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    // The script's stdout, which carries the frame count, is redirected into frames.txt.
    std::string command = systemPython() + " " + (fixturesDir() / "logmel_reference.py").string() + " " +
                          (dir / "in.f32").string() + " " + (dir / "out.f32").string() + " > " +
                          (dir / "frames.txt").string();
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value; a failed script is recorded and the reads below still run.
    EXPECT_EQ(runCommand(command), 0);
    std::ifstream(dir / "frames.txt") >> frames;
    std::ifstream in(dir / "out.f32", std::ios::binary);
    // The buffer is sized for 128 bins; for example, 101 frames give 12928 floats.
    std::vector<float> values(static_cast<size_t>(128 * frames));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    return values;
}

std::vector<float> tonesWithNoise(size_t count) {
    // The fixed seed makes the noise, and with it the features, identical on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // Converts the sample index to seconds at 16 kHz.
        double t = static_cast<double>(i) / 16000.0;
        // A 440 Hz tone at 0.3, plus a 3150 Hz tone whose amplitude 0.1 * (1 + sin) swings between
        // 0 and 0.2 three times a second, plus noise of standard deviation 0.001, so both low and
        // high bins carry energy that changes from frame to frame.
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3150 * t) *
                                                                              (1 + std::sin(2 * M_PI * 3 * t))) +
                     noise(random);
    }
    return samples;
}

}  // namespace

// Covers one second of tones, 1234 samples that do not fill a whole number of hops, and a recorded
// read-speech file when the test data is installed.
TEST(LogMelFeatures, MatchTheNumpyReference) {
    std::vector<std::pair<std::string, std::vector<float>>> inputs = {
        {"tones", tonesWithNoise(16000)},
        {"short", tonesWithNoise(1234)},
    };
    if (!pocketsphinxData().empty())
        inputs.emplace_back("speech", readMonoSound(
                                          (pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav")
                                              .string()));
    for (const auto& [name, samples] : inputs) {
        ASSERT_FALSE(samples.empty()) << name;
        int64_t frames = 0;
        auto expected = referenceFeatures(samples, frames);
        FeatureTensor features = standardExtractor().extractFeatures(samples);
        ASSERT_EQ(features.bins, 128);
        ASSERT_EQ(features.frames, frames) << name;
        ASSERT_EQ(features.values.size(), expected.size());
        // The transform runs in single precision (the reference in double); in the top
        // bins of band-limited audio, some 90 dB under the peak, its rounding shows up to ~1e-3
        // after normalisation, while everywhere else the features agree to 1e-4.
        double worst = 0;
        // Counts the values outside the 1e-4 agreement, which are allowed in fewer than 1% of
        // positions.
        size_t beyond = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            double difference = std::abs(double(features.values[i]) - expected[i]);
            worst = std::max(worst, difference);
            if (difference > 1e-4) ++beyond;
        }
        EXPECT_LT(worst, 1e-3) << name;
        // For one second of audio that is 12928 values, so at most 129 may differ by more than
        // 1e-4.
        EXPECT_LT(static_cast<double>(beyond), 0.01 * static_cast<double>(expected.size())) << name;
    }
}

// Every case fits frames = (n + 512 - 400) / 160 + 1 in integer division: 400 samples give 512 /
// 160 = 3, plus 1, so 4 frames; 160 and 161 samples both give 2, so one sample past a hop adds no
// frame.
TEST(LogMelFeatures, FrameCountsFollowThePaddedLength) {
    const std::pair<size_t, int64_t> cases[] = {{1, 1}, {400, 4}, {16000, 101}, {160, 2}, {161, 2}, {16160, 102}};
    for (const auto& [samples, frames] : cases) {
        FeatureTensor features = standardExtractor().extractFeatures(std::vector<float>(samples, 0.25f));
        EXPECT_EQ(features.frames, frames) << samples;
        EXPECT_EQ(features.values.size(), static_cast<size_t>(128 * frames));
    }
    // 16000 samples of silence still give 101 frames of 128 bins, which is 12928 values.
    EXPECT_EQ(standardExtractor().extractFeatures(std::vector<float>(16000, 0.0f)).values.size(), 12928u);
}

TEST(LogMelFeatures, EmptySilentAndSingleFrameInputsNormaliseToZeros) {
    // Zero samples still yield one frame of 128 bins, all zero.
    FeatureTensor empty = standardExtractor().extractFeatures({});
    EXPECT_EQ(empty.bins, 128);
    EXPECT_EQ(empty.frames, 1);
    EXPECT_EQ(empty.values, std::vector<float>(128, 0.0f));

    // Digital silence clamps every energy to the floor: a constant row, which normalises to zeros.
    FeatureTensor silence = standardExtractor().extractFeatures(std::vector<float>(8000, 0.0f));
    for (float v : silence.values) ASSERT_EQ(v, 0.0f);

    // One sample gives one frame, so every bin's row is a single value; like the constant rows of
    // silence, it normalises to zero.
    FeatureTensor single = standardExtractor().extractFeatures({0.5f});
    EXPECT_EQ(single.frames, 1);
    for (float v : single.values) ASSERT_EQ(v, 0.0f);
    // 300 samples give (300 + 112) / 160 + 1 = 3 frames, which are real values that must not
    // become NaN or infinity.
    for (float v : standardExtractor().extractFeatures(tonesWithNoise(300)).values) ASSERT_TRUE(std::isfinite(v));
}

TEST(LogMelFeatures, CentrePaddingMirrorsTheStartAndFillsTheEndFromOutside) {
    // a..e with p = 3: d c b | a b c d e | b c d
    EXPECT_EQ(AudioFeatureExtractor::centerPad({1, 2, 3, 4, 5}, 3),
              (std::vector<float>{4, 3, 2, 1, 2, 3, 4, 5, 2, 3, 4}));
    // A single sample has nothing to mirror, so both sides are filled with zeros.
    EXPECT_EQ(AudioFeatureExtractor::centerPad({7}, 2), (std::vector<float>{0, 0, 7, 0, 0}));
    // With a pad longer than the input, the left side repeats the second sample and the right side
    // repeats the first.
    EXPECT_EQ(AudioFeatureExtractor::centerPad({1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
    // A pad of zero returns the input unchanged.
    EXPECT_EQ(AudioFeatureExtractor::centerPad({1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
}

TEST(LogMelFeatures, WindowAndFilterBankHaveTheirShapes) {
    const auto& extractor = standardExtractor();
    ASSERT_EQ(extractor.window().size(), 400u);
    // The window starts at zero and peaks at exactly 1 in the middle of its 400 samples.
    EXPECT_FLOAT_EQ(extractor.window()[0], 0.0f);
    EXPECT_FLOAT_EQ(extractor.window()[200], 1.0f) << "the full periodic window peaks in the middle";
    const auto& bank = extractor.melFilterBank();
    ASSERT_EQ(bank.size(), 128u);
    for (const auto& row : bank) {
        // Each of the 128 filters spans 257 frequency bins, half of a 512-point FFT plus one.
        ASSERT_EQ(row.size(), 257u);
        float peak = *std::max_element(row.begin(), row.end());
        EXPECT_LE(peak, 1.0f);
    }
    // The last filter peaks at its centre bin and falls to zero at bin 256, the right edge.
    const auto& last = bank[127];
    // Takes the first entry that is exactly 1.0; if there is none, find returns end, centre
    // becomes 257, and the ASSERT below stops the test.
    const int64_t centre = std::find(last.begin(), last.end(), 1.0f) - last.begin();
    ASSERT_LT(centre, 256);
    // On a linear falling edge each bin drops by 1 / (256 - centre), so the bin before the edge
    // holds one step; for example, centre 250 gives last[255] = 1/6.
    EXPECT_FLOAT_EQ(last[255], 1.0f / static_cast<float>(256 - centre));
    EXPECT_EQ(bank[127][256], 0.0f);
}

TEST(LogMelFeatures, RefusesConfigurationsItCannotRun) {
    auto config = ParakeetEngine::standardFeatureConfiguration();
    config.nFFT = 0;
    try {
        AudioFeatureExtractor extractor(config);
        FAIL() << "nFFT 0 was accepted";
    } catch (const AudioFeatureExtractor::ConfigurationError& error) {
        // ConfigurationError compares by kind, number and text, and errorCase names the kind as a
        // string.
        EXPECT_EQ(error, AudioFeatureExtractor::ConfigurationError(
                             AudioFeatureExtractor::ConfigurationError::Kind::invalidFFTSize, 0, ""));
        EXPECT_EQ(error.errorCase(), "invalidFFTSize");
    }
    // Captureless lambdas convert to plain function pointers, and each one spoils one field: 511
    // is odd, and 600 exceeds the 512-point FFT.
    const std::pair<const char*, void (*)(AudioFeatureExtractor::Configuration&)> invalid[] = {
        {"odd FFT", [](auto& c) { c.nFFT = 511; }},
        {"window above FFT", [](auto& c) { c.windowSize = 600; }},
        {"zero hop", [](auto& c) { c.hopSize = 0; }},
        {"no mel bins", [](auto& c) { c.melBins = 0; }},
    };
    for (const auto& [name, change] : invalid) {
        // Each case starts from a fresh standard configuration, so only the one changed field is
        // invalid.
        auto c = ParakeetEngine::standardFeatureConfiguration();
        change(c);
        // The braces build a temporary; with parentheses, AudioFeatureExtractor(c) would parse as
        // a declaration of a variable named c.
        EXPECT_THROW(AudioFeatureExtractor{c}, AudioFeatureExtractor::ConfigurationError) << name;
    }
}
