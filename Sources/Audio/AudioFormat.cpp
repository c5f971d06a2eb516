/*
 * Converts raw captured buffers in float32, int16 or int32 to floats, keeps only the loudest
 * channel, and zeroes non-finite samples. monoSamples first measures each channel's energy over
 * the whole buffer through channelBase and sampleIndex, then converts only the winning channel.
 * Any missing or short channel array makes the result empty.
 */
#include "Audio/AudioFormat.hpp"

#include <cmath>

#include <cstring>
#include <limits>

namespace sorvano {
namespace {

template <typename T>
T readSample(const std::byte* base, size_t index) {
    T value;
    // memcpy rather than a pointer cast, so bytes in a std::byte vector are read without relying
    // on their alignment or breaking aliasing rules.
    std::memcpy(&value, base + index * sizeof(T), sizeof(T));
    return value;
}

float convertSample(AudioSampleFormat format, const std::byte* base, size_t index) {
    switch (format) {
        case AudioSampleFormat::float32: return readSample<float>(base, index);
        case AudioSampleFormat::int16: return static_cast<float>(readSample<int16_t>(base, index) / 32767.0);
        case AudioSampleFormat::int32: return static_cast<float>(readSample<int32_t>(base, index) * 0x1p-31);
        // float64 and other land here, but monoSamples rejects them through readable before
        // reading any sample.
        default: return 0;
    }
}

bool readable(AudioSampleFormat format) {
    return format == AudioSampleFormat::float32 || format == AudioSampleFormat::int16 ||
           format == AudioSampleFormat::int32;
}

}  // namespace

size_t AudioFormat::bytesPerSample() const {
    switch (sampleFormat) {
        case AudioSampleFormat::float32: return 4;
        case AudioSampleFormat::float64: return 8;
        case AudioSampleFormat::int16: return 2;
        case AudioSampleFormat::int32: return 4;
        default: return 0;
    }
}

AudioFormat monoFloat16kFormat() { return AudioFormat{16000, 1, AudioSampleFormat::float32, false}; }

SampleArray monoSamples(const CapturedAudioBuffer& buffer) {
    const AudioFormat& format = buffer.format;
    const int64_t n = buffer.frameLength;
    if (n <= 0 || !readable(format.sampleFormat)) return {};
    const size_t frames = static_cast<size_t>(n);
    // A channel count below 1 is read as one channel.
    const size_t channels = format.channelCount < 1 ? 1 : static_cast<size_t>(format.channelCount);
    const size_t width = format.bytesPerSample();
    // With one channel the interleaved flag changes nothing, so the planar path is taken.
    const bool interleaved = format.interleaved && channels > 1;

    // Where sample k of channel j lives, and whether the data is there at all.
    auto channelBase = [&](size_t j) -> const std::byte* {
        const size_t array = interleaved ? 0 : j;
        if (array >= buffer.channelData.size()) return nullptr;
        const auto& data = buffer.channelData[array];
        // Interleaved data needs every channel in array 0. For example, 1024 frames of 2-channel
        // int16 need 4096 bytes, and a shorter array counts as missing.
        const size_t needed = (interleaved ? frames * channels : frames) * width;
        return data.size() < needed ? nullptr : data.data();
    };
    auto sampleIndex = [&](size_t k, size_t j) { return interleaved ? k * channels + j : k; };

    size_t chosen = 0;
    if (channels >= 2) {
        double loudest = -std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < channels; ++j) {
            const std::byte* base = channelBase(j);
            // One unreadable channel empties the whole result rather than being skipped.
            if (!base) return {};
            double energy = 0;
            for (size_t k = 0; k < frames; ++k) {
                const double v = convertSample(format.sampleFormat, base, sampleIndex(k, j));
                energy += v * v;
            }
            // The comparison is strictly greater, so on a tie the earlier channel stays chosen.
            if (energy > loudest) {
                loudest = energy;
                chosen = j;
            }
        }
    }
    const std::byte* base = channelBase(chosen);
    if (!base) return {};
    SampleArray mono(frames);
    for (size_t k = 0; k < frames; ++k) mono[k] = convertSample(format.sampleFormat, base, sampleIndex(k, chosen));
    return mono;
}

size_t replaceNonFiniteSamples(float* samples, size_t count) {
    size_t replaced = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!std::isfinite(samples[k])) {
            samples[k] = 0;
            ++replaced;
        }
    }
    return replaced;
}

}  // namespace sorvano
