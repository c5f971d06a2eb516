/*
 * Tests that StreamingConfig's constructor clamps or replaces each of its five values, that its
 * presets equal configs built from plain numbers, and that preset and engine-type names map to
 * values case-sensitively. Also checks SpeechSegment's duration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Shared/PipelineTypes.hpp"

using namespace sorvano;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// Each row has one input out of range. Finite values too small or too large go to the nearest
// bound: chunk 0.05→0.12 and 5→1.2, left context -1→0 and 10→6, lookahead 1→0.6, rate cap 2→6 and
// 100→30. NaN or infinity falls back to the default instead (0.32, 2, 0, 16000, 20). A sample rate
// of 8000 is kept, while zero, negative and non-finite rates become 16000.
TEST(StreamingConfig, ClampsEachValueIntoItsRange) {
    struct Case {
        double chunk, left, look, rate, hz;
        double wantChunk, wantLeft, wantLook, wantRate, wantHz;
    };
    const Case cases[] = {
        {0.05, 2, 0, 16000, 20, 0.12, 2, 0, 16000, 20},
        {5, 2, 0, 16000, 20, 1.2, 2, 0, 16000, 20},
        {kInf, 2, 0, 16000, 20, 0.32, 2, 0, 16000, 20},
        {kNaN, 2, 0, 16000, 20, 0.32, 2, 0, 16000, 20},
        {0.12, -1, 0, 16000, 20, 0.12, 0, 0, 16000, 20},
        {0.32, 10, 0, 16000, 20, 0.32, 6, 0, 16000, 20},
        {0.32, kNaN, 0, 16000, 20, 0.32, 2, 0, 16000, 20},
        {0.32, 2, 1, 16000, 20, 0.32, 2, 0.6, 16000, 20},
        {0.32, 2, kNaN, 16000, 20, 0.32, 2, 0, 16000, 20},
        {0.32, 2, 0, 0, 20, 0.32, 2, 0, 16000, 20},
        {0.32, 2, 0, -5, 20, 0.32, 2, 0, 16000, 20},
        {0.32, 2, 0, kInf, 20, 0.32, 2, 0, 16000, 20},
        {0.32, 2, 0, kNaN, 20, 0.32, 2, 0, 16000, 20},
        {0.32, 2, 0, 8000, 20, 0.32, 2, 0, 8000, 20},
        {0.32, 2, 0, 16000, 2, 0.32, 2, 0, 16000, 6},
        {0.32, 2, 0, 16000, 100, 0.32, 2, 0, 16000, 30},
        {0.32, 2, 0, 16000, kNaN, 0.32, 2, 0, 16000, 20},
    };
    for (const auto& c : cases) {
        StreamingConfig config(c.chunk, c.left, c.look, c.rate, c.hz, true);
        EXPECT_DOUBLE_EQ(config.chunkDurationSec, c.wantChunk) << c.chunk;
        EXPECT_DOUBLE_EQ(config.leftContextDurationSec, c.wantLeft) << c.left;
        EXPECT_DOUBLE_EQ(config.rightLookaheadDurationSec, c.wantLook) << c.look;
        EXPECT_DOUBLE_EQ(config.sampleRate, c.wantRate) << c.rate;
        EXPECT_DOUBLE_EQ(config.maxUpdateHz, c.wantHz) << c.hz;
        EXPECT_TRUE(config.enabled);
    }
}

// Equality with a config built from raw numbers covers every field, the enabled flag included.
// Each preset's raw value maps back to that preset, and lookup is case-sensitive, so "Balanced"
// finds nothing.
TEST(StreamingConfig, PresetsMatchTheirTableAndRawValues) {
    auto accuracy = StreamingConfig::preset(StreamingConfig::Preset::accuracy, true);
    EXPECT_EQ(accuracy, StreamingConfig(0.48, 3.2, 0, 16000, 12, true));
    EXPECT_EQ(StreamingConfig::preset(StreamingConfig::Preset::lowLatency, false),
              StreamingConfig(0.2, 1.2, 0, 16000, 24, false));
    for (auto p : StreamingConfig::allPresets())
        EXPECT_EQ(StreamingConfig::presetFromRawValue(StreamingConfig::rawValue(p)), p);
    EXPECT_FALSE(StreamingConfig::presetFromRawValue("Balanced"));
}

// Engine-type names are matched case-sensitively. A segment built with 12.5 in both of its last
// two fields reports a duration of zero.
TEST(PipelineTypes, EngineTypeRawValuesAndSegmentDuration) {
    EXPECT_EQ(asrEngineTypeFromRawValue("susurra"), ASREngineType::susurra);
    EXPECT_EQ(asrEngineTypeFromRawValue("parakeet"), ASREngineType::parakeet);
    EXPECT_FALSE(asrEngineTypeFromRawValue("Parakeet"));
    SpeechSegment segment{{}, 16000, 12.5, 12.5};
    EXPECT_EQ(segment.duration(), 0);
}
