#pragma once
// Normalised log-mel features of 16 kHz mono audio, as the Parakeet encoder expects them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/PipelineTypes.hpp"
#include "Shared/ReportableError.hpp"

namespace sorvano {

/// Features as bins x frames floats, bin-major: bin b of frame f is at b * frames + f.
struct FeatureTensor {
    std::vector<float> values;
    int64_t bins = 0;
    int64_t frames = 0;
};

class AudioFeatureExtracting {
public:
    virtual ~AudioFeatureExtracting() = default;
    virtual FeatureTensor extractFeatures(const SampleArray& audio) const = 0;
};

class AudioFeatureExtractor final : public AudioFeatureExtracting {
public:
    struct Configuration {
        double sampleRate = 16000;
        int64_t melBins = 128;
        int64_t nFFT = 512;
        int64_t windowSize = 400;
        int64_t hopSize = 160;
        double minFrequency = 0;
        double maxFrequency = 8000;
    };

    /// A configuration that cannot be built: `invalidFFTSize` carries an nFFT below 1; the other case
    /// covers what the transform cannot do (an odd nFFT) and sizes outside their limits.
    class ConfigurationError : public ReportableError {
    public:
        enum class Kind { invalidFFTSize, unsupportedConfiguration };
        ConfigurationError(Kind kind, int64_t value, const std::string& message);
        Kind kind() const { return kind_; }
        int64_t value() const { return value_; }
        bool operator==(const ConfigurationError& other) const {
            return kind_ == other.kind_ && value_ == other.value_;
        }

    private:
        Kind kind_;
        int64_t value_;
    };

    explicit AudioFeatureExtractor(Configuration configuration);
    ~AudioFeatureExtractor() override;
    AudioFeatureExtractor(const AudioFeatureExtractor&) = delete;
    AudioFeatureExtractor& operator=(const AudioFeatureExtractor&) = delete;

    FeatureTensor extractFeatures(const SampleArray& audio) const override;

    const Configuration& config() const { return config_; }
    const std::vector<float>& window() const { return window_; }
    /// melBins rows of nFFT / 2 + 1 weights.
    const std::vector<std::vector<float>>& melFilterBank() const { return melFilterBank_; }

    /// Centre padding by mirroring (left) and filling from the outside inward (right), p on each side.
    static std::vector<float> centerPad(const SampleArray& audio, int64_t padAmount);

private:
    struct FilterSpan {
        int64_t first = 0;  // first non-zero weight
        int64_t end = 0;    // one past the last non-zero weight
    };

    static std::vector<std::vector<float>> makeMelFilterBank(const Configuration& configuration);

    Configuration config_;
    std::vector<float> window_;
    std::vector<std::vector<float>> melFilterBank_;
    std::vector<FilterSpan> filterSpans_;
    // The transform's plan keeps scratch space inside itself, so calls take turns on it.
    struct Plan;
    std::unique_ptr<Plan> plan_;
    mutable std::mutex planMutex_;
};

}  // namespace sorvano
