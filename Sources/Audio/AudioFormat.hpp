#pragma once
// Formats of captured audio and the reduction of a captured buffer to mono float samples.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/PipelineTypes.hpp"

namespace sorvano {

/// Sample formats as the capture log reports them (the numbers are the logged codes).
enum class AudioSampleFormat : long { other = 0, float32 = 1, float64 = 2, int16 = 3, int32 = 4 };

struct AudioFormat {
    double sampleRate = 16000;
    int channelCount = 1;
    AudioSampleFormat sampleFormat = AudioSampleFormat::float32;
    bool interleaved = false;

    size_t bytesPerSample() const;
    bool operator==(const AudioFormat&) const = default;
};

/// 32-bit float, 16 kHz, one channel: what the pipeline and the engines work in.
AudioFormat monoFloat16kFormat();

/// One buffer as the audio source hands it out: raw samples in the source's format. Interleaved data
/// is one array; otherwise one array per channel.
struct CapturedAudioBuffer {
    AudioFormat format;
    int64_t frameLength = 0;
    std::vector<std::vector<std::byte>> channelData;
    /// Where its first frame lies in the recording, in frames from the source's start, when the source
    /// counts them (-1 otherwise): a stop places the buffers delivered after it by this.
    int64_t framePosition = -1;
};

/// The loudest channel of the buffer as float samples. Float samples are taken as they are, 16-bit
/// samples divided by 32767 and 32-bit samples scaled by 2^-31; any other format, or missing data,
/// gives nothing. Channels are never mixed: on equal energy the lowest-numbered channel wins.
SampleArray monoSamples(const CapturedAudioBuffer& buffer);

/// Sets NaN and infinite samples to 0 (silence) and returns how many there were: a decoder or a
/// driver can produce them, and neither voice activity detection nor recognition can use them.
size_t replaceNonFiniteSamples(float* samples, size_t count);

}  // namespace sorvano
