/*
 * Scores a chunk by its RMS level in dBFS, mapped linearly onto 0 to 1.
 */
#include "EnergyVADScorer.hpp"

#include <algorithm>
#include <cmath>

#include "Audio/AudioLevelMeter.hpp"

namespace sorvano {

// A span of zero or less becomes 1 dB, so the division never divides by zero.
EnergyVADScorer::EnergyVADScorer(double floorDb, double spanDb) : floorDb_(floorDb), spanDb_(spanDb > 0 ? spanDb : 1) {}

float EnergyVADScorer::speechProbability(const SampleArray& chunk) {
    const float rms = AudioLevelMeter{}.rms(chunk);
    // A silent chunk, or a NaN level, scores 0 before log10 could give minus infinity.
    if (!(rms > 0)) return 0;
    const double decibels = 20.0 * std::log10(double(rms));
    return static_cast<float>(std::clamp((decibels - floorDb_) / spanDb_, 0.0, 1.0));
}

}  // namespace sorvano
