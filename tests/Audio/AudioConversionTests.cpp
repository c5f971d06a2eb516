/*
 * Checks the capture-side conversions on small hand-built buffers. monoSamples turns a
 * CapturedAudioBuffer of any supported sample format into one float channel, AudioLevelMeter maps
 * RMS onto a 0 to 1 meter scale, and Resampler converts a stream that arrives in pieces. The
 * buffers are built from raw bytes as they lie in memory, so each expectation can be traced sample
 * by sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Audio/AudioFormat.hpp"
#include "Audio/AudioLevelMeter.hpp"
#include "Audio/Resampler.hpp"

using namespace sorvano;

namespace {

// Copies the values' bytes exactly as they lie in memory, so integer samples keep host byte order;
// the result is values.size() * sizeof(T) bytes long.
template <typename T>
std::vector<std::byte> bytesOf(const std::vector<T>& values) {
    std::vector<std::byte> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Puts every channel into one interleaved byte array at 48 kHz. The frame count is the value count
// divided by the channel count: 6 floats on 2 channels are 3 frames. The last AudioFormat argument
// marks the layout as interleaved; the planar case below passes false instead.
template <typename T>
CapturedAudioBuffer interleaved(AudioSampleFormat format, int channels, const std::vector<T>& values) {
    CapturedAudioBuffer buffer;
    buffer.format = AudioFormat{48000, channels, format, true};
    buffer.frameLength = static_cast<int64_t>(values.size()) / channels;
    buffer.channelData.push_back(bytesOf(values));
    return buffer;
}

// n samples of amplitude * sin(2π·hz·i/rate), starting at zero phase.
SampleArray sine(size_t n, double rate, double hz, double amplitude) {
    SampleArray out(n);
    for (size_t i = 0; i < n; ++i) out[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return out;
}

}  // namespace

TEST(MonoSamples, TakesTheLoudestChannelWholeAndNeverMixes) {
    // Left quiet, right loud: exactly the right channel comes out.
    auto louderRight = interleaved<float>(AudioSampleFormat::float32, 2, {0.1f, -0.5f, 0.0f, 0.6f, -0.1f, 0.7f});
    // Left energy is 0.01 + 0 + 0.01 = 0.02 and right energy is 0.25 + 0.36 + 0.49 = 1.1, so the
    // right channel's samples come out unchanged.
    EXPECT_EQ(monoSamples(louderRight), (SampleArray{-0.5f, 0.6f, 0.7f}));

    // Equal energy: the lowest-numbered channel wins.
    auto tie = interleaved<float>(AudioSampleFormat::float32, 2, {0.5f, -0.5f, 0.25f, 0.25f});
    // Both channels square to 0.25 + 0.0625 = 0.3125, so channel 0 is kept.
    EXPECT_EQ(monoSamples(tie), (SampleArray{0.5f, 0.25f}));

    // One array per channel when not interleaved.
    CapturedAudioBuffer planar;
    planar.format = AudioFormat{44100, 3, AudioSampleFormat::float32, false};
    planar.frameLength = 2;
    planar.channelData = {bytesOf<float>({0.1f, 0.1f}), bytesOf<float>({0.0f, 0.0f}), bytesOf<float>({0.9f, -0.9f})};
    // Three separate arrays; channel 2 has by far the most energy and is returned as it is.
    EXPECT_EQ(monoSamples(planar), (SampleArray{0.9f, -0.9f}));
}

TEST(MonoSamples, ScalesIntegerFormatsAndDropsTheRest) {
    // Int16 is divided by 32767, so 32767 gives exactly 1.0 and -32768 lands just past -1 without
    // being clamped.
    auto int16 = interleaved<int16_t>(AudioSampleFormat::int16, 1, {32767, -32768, 0});
    const SampleArray fromInt16 = monoSamples(int16);
    ASSERT_EQ(fromInt16.size(), 3u);
    EXPECT_EQ(fromInt16[0], 1.0f);
    EXPECT_LT(fromInt16[1], -1.0f);
    EXPECT_NEAR(fromInt16[1], -32768.0 / 32767.0, 1e-6);

    auto int32 = interleaved<int32_t>(AudioSampleFormat::int32, 1, {1 << 30, -(1 << 30)});
    // 1 << 30 divided by 2^31 is exactly 0.5.
    EXPECT_EQ(monoSamples(int32), (SampleArray{0.5f, -0.5f}));

    // Float64 and unrecognised formats give an empty result, not an exception.
    EXPECT_TRUE(monoSamples(interleaved<double>(AudioSampleFormat::float64, 1, {0.5, 0.25})).empty());
    EXPECT_TRUE(monoSamples(interleaved<float>(AudioSampleFormat::other, 1, {0.5f})).empty());

    CapturedAudioBuffer missing = interleaved<float>(AudioSampleFormat::float32, 2, {0.1f, 0.2f});
    missing.frameLength = 5;  // claims more than it carries
    // Two channels over 5 frames need 10 floats, but only 2 are carried, so the result is empty
    // rather than a read past the data.
    EXPECT_TRUE(monoSamples(missing).empty());
    CapturedAudioBuffer none;
    none.frameLength = 4;
    // A default buffer has no channel arrays at all.
    EXPECT_TRUE(monoSamples(none).empty());
}

TEST(AudioLevelMeter, MapsDecibelsOntoZeroToOne) {
    AudioLevelMeter meter;
    EXPECT_EQ(meter.normalizedLevel(SampleArray{}), 0.0f);
    EXPECT_EQ(meter.normalizedLevel(SampleArray(512, 0.0f)), 0.0f);
    // RMS 0.1 is -20 dB. On a scale that runs linearly from -60 dB (0) to 0 dB (1), that gives
    // (-20 + 60) / 60 ≈ 0.6667.
    EXPECT_NEAR(meter.normalizedLevel(SampleArray(512, 0.1f)), 0.6667f, 1e-4);  // -20 dB
    EXPECT_EQ(meter.normalizedLevel(SampleArray(512, 1.0f)), 1.0f);
    // RMS 3 is about +9.5 dB and is clamped to 1.
    EXPECT_EQ(meter.normalizedLevel(SampleArray(512, -3.0f)), 1.0f);
    // 0.0009 is about -60.9 dB, below the floor, so it clamps to 0.
    EXPECT_EQ(meter.normalizedLevel(SampleArray(512, 0.0009f)), 0.0f);  // below -60 dB
    // NaN input gives 0, not NaN.
    EXPECT_EQ(meter.normalizedLevel(SampleArray(4, NAN)), 0.0f);
    // The squares sum to 9 + 16 + 9 + 16 + 0 = 50 over 5 samples, so the RMS is √10 ≈ 3.162.
    EXPECT_NEAR(meter.rms(SampleArray{3, -4, 3, -4, 0}), std::sqrt(50.0 / 5.0), 1e-5);
    EXPECT_EQ(meter.rms(SampleArray{}), 0.0f);
}

TEST(Resampler, KeepsPitchLevelAndLengthAcrossBuffers) {
    auto resampler = Resampler::make(48000, 16000);
    ASSERT_TRUE(resampler);
    // One second of 44.1 kHz input asks for room for 16002 samples, a little above the 16000 that
    // the ratio gives.
    EXPECT_EQ(Resampler::make(44100, 16000)->outputCapacity(44100), 16002u);

    const SampleArray input = sine(48000, 48000, 440, 0.5);
    SampleArray output;
    // The input is fed in 1024-sample pieces, the last being 48000 - 46·1024 = 896 samples, so
    // state must carry across calls.
    for (size_t offset = 0; offset < input.size(); offset += 1024) {
        const size_t n = std::min<size_t>(1024, input.size() - offset);
        ASSERT_TRUE(resampler->process(input.data() + offset, n, output));
    }
    // Flush emits the held-back tail. One second in should come out as 16000 ± 2 samples.
    ASSERT_TRUE(resampler->flush(output));
    EXPECT_NEAR(double(output.size()), 16000, 2);

    // 440 Hz is 880 zero crossings a second; the level stays that of a 0.5 sine.
    int crossings = 0;
    double energy = 0;
    // The window leaves out 1000 samples at each edge of the output.
    for (size_t i = 1000; i < 15000; ++i) {
        if ((output[i - 1] < 0) != (output[i] < 0)) ++crossings;
        energy += double(output[i]) * output[i];
    }
    // 880 crossings a second over 14000 of 16000 samples gives 770.
    EXPECT_NEAR(crossings, 880 * 14000 / 16000, 3);
    // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354.
    EXPECT_NEAR(std::sqrt(energy / 14000), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(Resampler, RefusesRatesItCannotUse) {
    for (double rate : {0.0, -16000.0, double(NAN), double(INFINITY)}) {
        std::string error;
        // Each bad rate must make make() return nothing and fill in the error text.
        EXPECT_FALSE(Resampler::make(rate, 16000, &error)) << rate;
        EXPECT_FALSE(error.empty());
    }
}
