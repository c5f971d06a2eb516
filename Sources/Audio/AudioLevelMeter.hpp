#pragma once
// Root-mean-square level of a batch of samples and its 0-to-1 mapping for the level display.

#include <cstddef>

#include "Shared/PipelineTypes.hpp"

namespace sorvano {

struct AudioLevelMeter {
    /// 0 for an empty array.
    float rms(const float* samples, size_t count) const;
    float rms(const SampleArray& samples) const { return rms(samples.data(), samples.size()); }
    /// -60 dB and below give 0, above 0 dB gives 1, linear in decibels between.
    float normalizedLevel(const float* samples, size_t count) const;
    float normalizedLevel(const SampleArray& samples) const { return normalizedLevel(samples.data(), samples.size()); }
};

}  // namespace sorvano
