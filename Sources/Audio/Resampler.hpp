#pragma once
// Streaming sample-rate conversion of mono float audio; the filter state carries across calls.

#include <memory>
#include <string>

#include "Shared/PipelineTypes.hpp"

struct soxr;

namespace sorvano {

class Resampler final {
public:
    /// Nothing when the rates cannot be converted (not finite or not positive, or the library refuses).
    static std::unique_ptr<Resampler> make(double inputRate, double outputRate, std::string* error = nullptr);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }

    /// Converts the next input samples; appends the output produced so far to `output`. False on failure.
    bool process(const float* input, size_t count, SampleArray& output);
    /// Pushes the filter's tail out at the end of the stream; appends it to `output`.
    bool flush(SampleArray& output);

    /// Room the output of `inputCount` samples may need: ceil(output/input rate * count) + 2.
    size_t outputCapacity(size_t inputCount) const;

private:
    Resampler(soxr* handle, double inputRate, double outputRate);
    bool run(const float* input, size_t count, SampleArray& output, bool ending);

    soxr* handle_;
    double inputRate_;
    double outputRate_;
};

}  // namespace sorvano
