/*
 * Declares the values passed through the speech pipeline: captured audio chunks, detected speech
 * segments, final and partial transcriptions, streaming updates and the streaming configuration,
 * along with the engine type and pipeline state enums and their text forms. Audio is carried as
 * float samples with a rate in Hz, and points in time are Instants, in seconds since 1970.
 */
#pragma once
// Value types that travel through the speech pipeline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvano {

using SampleArray = std::vector<float>;
/// Wall-clock point in time, seconds since 1970.
using Instant = double;

struct AudioChunk {
    SampleArray samples;
    double sampleRate = 16000;
    Instant timestamp = 0;
};

struct SpeechSegment {
    SampleArray samples;
    double sampleRate = 16000;
    Instant startTime = 0;
    Instant endTime = 0;

    // Derived from the two times, not from the sample count: a start of 10.0 and an end of 12.5
    // give 2.5 seconds.
    double duration() const { return endTime - startTime; }
};

struct TranscriptionResult {
    std::string text;
    std::vector<double> timestamps;
    bool isFinal = true;
    double latencyMs = 0;

    // The defaulted comparison covers every field, timestamps and latency included, so two results
    // with the same text but different latencies are unequal.
    bool operator==(const TranscriptionResult&) const = default;
};

struct PartialResult {
    std::string text;
    bool isStable = false;
    double latencyMs = 0;
    double featureLatencyMs = 0;
    double encoderLatencyMs = 0;
    double decoderLatencyMs = 0;

    bool operator==(const PartialResult&) const = default;
};

struct StreamingContext {
    SampleArray leftContextSamples;
    SampleArray rightContextSamples;
    int64_t chunkIndex = 0;
    bool isFinalChunk = false;
};

struct StreamingUpdate {
    std::string text;
    bool isFinal = false;
    bool isStable = false;
    uint64_t revision = 0;
    double latencyMs = 0;
    double featureLatencyMs = 0;
    double encoderLatencyMs = 0;
    double decoderLatencyMs = 0;

    bool operator==(const StreamingUpdate&) const = default;
};

struct StreamingConfig {
    enum class Preset { lowLatency, balanced, accuracy };

    // Bounds applied by the constructor: chunks 0.12 to 1.2 s, left context 0 to 6 s, lookahead 0
    // to 0.6 s, update rate 6 to 30 Hz. A value at or below a minimum becomes that minimum.
    static constexpr double minChunkDurationSec = 0.12;
    static constexpr double maxChunkDurationSec = 1.2;
    static constexpr double minLeftContextDurationSec = 0;
    static constexpr double maxLeftContextDurationSec = 6;
    static constexpr double minRightLookaheadDurationSec = 0;
    static constexpr double maxRightLookaheadDurationSec = 0.6;
    static constexpr double minMaxUpdateHz = 6;
    static constexpr double maxMaxUpdateHz = 30;
    // These defaults also replace any non-finite value passed to the constructor.
    static constexpr double defaultChunkDurationSec = 0.32;
    static constexpr double defaultLeftContextDurationSec = 2;
    static constexpr double defaultRightLookaheadDurationSec = 0;
    static constexpr double defaultMaxUpdateHz = 20;

    // The initializers give the same values as the constructor's default arguments, which run for
    // every instance.
    double chunkDurationSec = defaultChunkDurationSec;
    double leftContextDurationSec = defaultLeftContextDurationSec;
    double rightLookaheadDurationSec = defaultRightLookaheadDurationSec;
    double sampleRate = 16000;
    double maxUpdateHz = defaultMaxUpdateHz;
    bool enabled = false;

    /// Clamps every value into its allowed range.
    StreamingConfig(double chunkDurationSec = defaultChunkDurationSec,
                    double leftContextDurationSec = defaultLeftContextDurationSec,
                    double rightLookaheadDurationSec = defaultRightLookaheadDurationSec,
                    double sampleRate = 16000,
                    double maxUpdateHz = defaultMaxUpdateHz,
                    bool enabled = false);

    static StreamingConfig preset(Preset preset, bool enabled);
    static const std::vector<Preset>& allPresets();
    static std::string_view rawValue(Preset preset);
    static std::optional<Preset> presetFromRawValue(std::string_view raw);

    // Doubles compare exactly, after clamping: two configs built with chunk values 5 and 9 both
    // hold 1.2 and compare equal.
    bool operator==(const StreamingConfig&) const = default;
};

// The raw texts are "parakeet" and "susurra", and allASREngineTypes lists both in that order.
enum class ASREngineType { parakeet, susurra };
std::string_view rawValue(ASREngineType type);
std::optional<ASREngineType> asrEngineTypeFromRawValue(std::string_view raw);
const std::vector<ASREngineType>& allASREngineTypes();

enum class PipelineState { idle, capturing, speechDetected, transcribing };
std::string_view describe(PipelineState state);

}  // namespace sorvano
