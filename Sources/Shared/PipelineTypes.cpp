/*
 * Builds StreamingConfig values with each duration and the update rate pulled into its allowed
 * range, and maps presets, engine types and pipeline states to and from their raw texts. An enum
 * value outside the known cases falls back to the balanced preset, "susurra" or "idle"; an unknown
 * text gives nothing.
 */
#include "Shared/PipelineTypes.hpp"

#include <cmath>

namespace sorvano {
namespace {

// A non-finite value takes the fallback rather than a bound, and a value at or below low becomes
// low: for the chunk, 0.05 gives 0.12, 5 gives 1.2 and NaN gives 0.32.
double clampRange(double value, double fallback, double low, double high) {
    if (!std::isfinite(value)) return fallback;
    if (value <= low) return low;
    if (value > high) return high;
    return value;
}

}  // namespace

// The sample rate has no upper bound: any finite positive rate is kept, anything else becomes
// 16000.
StreamingConfig::StreamingConfig(double chunk, double left, double lookahead, double rate, double updateHz, bool on)
    : chunkDurationSec(clampRange(chunk, defaultChunkDurationSec, minChunkDurationSec, maxChunkDurationSec)),
      leftContextDurationSec(clampRange(left, defaultLeftContextDurationSec, minLeftContextDurationSec,
                                        maxLeftContextDurationSec)),
      rightLookaheadDurationSec(clampRange(lookahead, defaultRightLookaheadDurationSec, minRightLookaheadDurationSec,
                                           maxRightLookaheadDurationSec)),
      sampleRate(std::isfinite(rate) && rate > 0 ? rate : 16000),
      maxUpdateHz(clampRange(updateHz, defaultMaxUpdateHz, minMaxUpdateHz, maxMaxUpdateHz)),
      enabled(on) {}

StreamingConfig StreamingConfig::preset(Preset preset, bool enabled) {
    switch (preset) {
        case Preset::lowLatency: return StreamingConfig(0.2, 1.2, 0, 16000, 24, enabled);
        case Preset::balanced: return StreamingConfig(0.32, 2.0, 0, 16000, 20, enabled);
        case Preset::accuracy: return StreamingConfig(0.48, 3.2, 0, 16000, 12, enabled);
    }
    // Reached only for a value outside the three cases; gives the balanced values.
    return StreamingConfig(0.32, 2.0, 0, 16000, 20, enabled);
}

const std::vector<StreamingConfig::Preset>& StreamingConfig::allPresets() {
    static const std::vector<Preset> all{Preset::lowLatency, Preset::balanced, Preset::accuracy};
    return all;
}

std::string_view StreamingConfig::rawValue(Preset preset) {
    switch (preset) {
        case Preset::lowLatency: return "lowLatency";
        case Preset::balanced: return "balanced";
        case Preset::accuracy: return "accuracy";
    }
    return "balanced";
}

// Matching is exact and case-sensitive, so "Balanced" or an empty text gives nothing.
std::optional<StreamingConfig::Preset> StreamingConfig::presetFromRawValue(std::string_view raw) {
    for (auto p : allPresets())
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view rawValue(ASREngineType type) {
    // Every value other than parakeet reads as "susurra".
    return type == ASREngineType::parakeet ? "parakeet" : "susurra";
}

std::optional<ASREngineType> asrEngineTypeFromRawValue(std::string_view raw) {
    for (auto t : allASREngineTypes())
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

const std::vector<ASREngineType>& allASREngineTypes() {
    static const std::vector<ASREngineType> all{ASREngineType::parakeet, ASREngineType::susurra};
    return all;
}

std::string_view describe(PipelineState state) {
    switch (state) {
        case PipelineState::idle: return "idle";
        case PipelineState::capturing: return "capturing";
        case PipelineState::speechDetected: return "speechDetected";
        case PipelineState::transcribing: return "transcribing";
    }
    return "idle";
}

}  // namespace sorvano
