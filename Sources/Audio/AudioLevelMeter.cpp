/*
 * Computes the RMS of a sample batch in double precision and maps it through decibels to a 0-to-1
 * display level.
 */
#include "Audio/AudioLevelMeter.hpp"

#include <cmath>

namespace sorvano {

float AudioLevelMeter::rms(const float* samples, size_t count) const {
    if (count == 0) return 0;
    // Four partial sums let the compiler vectorise without reassociating a single accumulator.
    double sums[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (size_t k = 0; k < 4; ++k) sums[k] += double(samples[i + k]) * samples[i + k];
    }
    // The remainder after the last group of four goes into the first sum.
    for (; i < count; ++i) sums[0] += double(samples[i]) * samples[i];
    return static_cast<float>(std::sqrt((sums[0] + sums[1] + sums[2] + sums[3]) / double(count)));
}

float AudioLevelMeter::normalizedLevel(const float* samples, size_t count) const {
    if (count == 0) return 0;
    const float r = rms(samples, count);
    // Also catches a NaN RMS, which would fail every comparison below.
    if (!(r > 0)) return 0;
    const double decibels = 20.0 * std::log10(double(r));
    if (decibels <= -60) return 0;
    if (decibels > 0) return 1;
    // Example: an RMS of 0.1 is -20 dB, giving (-20+60)/60 ≈ 0.67.
    return static_cast<float>((decibels + 60) / 60);
}

}  // namespace sorvano
