/*
 * Computes normalised log-mel spectrogram features with a kiss_fft real transform. The constructor
 * validates the configuration, allocates one FFT plan, and precomputes a periodic Hann window, a
 * triangular mel filter bank and each filter's non-zero span. extractFeatures pads the audio, then
 * for each hop windows, transforms, takes power, applies the filters and a floored log. Finally it
 * standardises every mel bin across frames, and the shared plan is used only under planMutex_.
 */
#include "Audio/LogMelFeatureExtractor.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace sorvano {

namespace {

constexpr double kPi = 3.14159265358979323846;
// This floor applies to mel energy before the log, so a silent or empty filter gives ln(1e-10),
// about -23.03, instead of minus infinity.
constexpr float kEnergyFloor = 1e-10f;
// This floor applies to a bin's variance, so a constant row divides by sqrt(1e-5) and becomes
// zeros instead of NaN.
constexpr double kVarianceFloor = 1e-5;

// The mel scale in its 2595·log10(1+f/700) form; melToHz is its inverse.
double hzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<double> linspace(double start, double end, int64_t count) {
    if (count < 2) return {start};
    std::vector<double> points(static_cast<size_t>(count));
    const double step = (end - start) / static_cast<double>(count - 1);
    for (int64_t i = 0; i < count; ++i) points[static_cast<size_t>(i)] = step * static_cast<double>(i) + start;
    return points;
}

}  // namespace

struct AudioFeatureExtractor::Plan {
    kiss_fftr_cfg cfg = nullptr;
    ~Plan() { kiss_fftr_free(cfg); }
};

AudioFeatureExtractor::ConfigurationError::ConfigurationError(Kind kind, int64_t value, const std::string& message)
    : ReportableError("AudioFeatureExtractor.ConfigurationError",
                      kind == Kind::invalidFFTSize ? "invalidFFTSize" : "unsupportedConfiguration", message),
      kind_(kind),
      value_(value) {}

AudioFeatureExtractor::AudioFeatureExtractor(Configuration configuration) : config_(configuration) {
    using Kind = ConfigurationError::Kind;
    // A size below 1 is the only case reported as invalidFFTSize; every later check reports
    // unsupportedConfiguration.
    if (config_.nFFT < 1)
        throw ConfigurationError(Kind::invalidFFTSize, config_.nFFT,
                                 "Invalid FFT size: " + std::to_string(config_.nFFT));
    // The real transform works on even lengths only; the other limits keep every index in range.
    if (config_.nFFT % 2 != 0 || config_.nFFT > (1 << 20))
        throw ConfigurationError(Kind::unsupportedConfiguration, config_.nFFT,
                                 "Cannot set up a real DFT of " + std::to_string(config_.nFFT) + " points");
    // The window must fit in one FFT frame, which extractFeatures zero-fills past the window.
    if (config_.windowSize < 1 || config_.windowSize > config_.nFFT)
        throw ConfigurationError(Kind::unsupportedConfiguration, config_.windowSize,
                                 "Window size must be between 1 and the FFT size: " + std::to_string(config_.windowSize));
    if (config_.hopSize < 1)
        throw ConfigurationError(Kind::unsupportedConfiguration, config_.hopSize,
                                 "Hop size must be at least 1: " + std::to_string(config_.hopSize));
    if (config_.melBins < 1 || config_.melBins > 4096)
        throw ConfigurationError(Kind::unsupportedConfiguration, config_.melBins,
                                 "Mel bin count must be between 1 and 4096: " + std::to_string(config_.melBins));
    // Written as !(x > 0) so that NaN fails too; infinity is caught by isfinite.
    if (!(config_.sampleRate > 0) || !std::isfinite(config_.sampleRate))
        throw ConfigurationError(Kind::unsupportedConfiguration, 0, "Sample rate must be positive");

    plan_ = std::make_unique<Plan>();
    // Forward transform (second argument 0); a null config means the plan could not be made.
    plan_->cfg = kiss_fftr_alloc(static_cast<int>(config_.nFFT), 0, nullptr, nullptr);
    if (plan_->cfg == nullptr)
        throw ConfigurationError(Kind::unsupportedConfiguration, config_.nFFT,
                                 "Cannot set up a real DFT of " + std::to_string(config_.nFFT) + " points");

    // The periodic ("denormalised") Hann window over the whole window length.
    window_.resize(static_cast<size_t>(config_.windowSize));
    // Divides by windowSize, not windowSize-1. For 400 samples w[0] is 0, w[200] is 1, and w[399]
    // is small but not 0.
    for (int64_t n = 0; n < config_.windowSize; ++n)
        window_[static_cast<size_t>(n)] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * kPi * static_cast<double>(n) / static_cast<double>(config_.windowSize))));

    melFilterBank_ = makeMelFilterBank(config_);
    // Each span runs from the first non-zero weight to one past the last; a row with no non-zero
    // weight keeps FilterSpan's defaults.
    for (const auto& row : melFilterBank_) {
        FilterSpan span;
        auto nonZero = [](float w) { return w != 0.0f; };
        auto first = std::find_if(row.begin(), row.end(), nonZero);
        if (first != row.end()) {
            span.first = first - row.begin();
            // The distance from rend to the reverse match is one past the last non-zero index:
            // non-zeros at 3..7 give end 8.
            span.end = row.rend() - std::find_if(row.rbegin(), row.rend(), nonZero);
        }
        filterSpans_.push_back(span);
    }
}

AudioFeatureExtractor::~AudioFeatureExtractor() = default;

// Places melBins+2 points evenly on the mel scale and floors each to an FFT bin as
// (nFFT+1)·hz/sampleRate. For example, with nFFT 512 at 16 kHz, 1000 Hz lands on bin 32. Filters
// have peak 1 and no area scaling.
std::vector<std::vector<float>> AudioFeatureExtractor::makeMelFilterBank(const Configuration& c) {
    const int64_t half = c.nFFT / 2;
    const auto points = linspace(hzToMel(c.minFrequency), hzToMel(c.maxFrequency), c.melBins + 2);
    std::vector<int64_t> bins;
    bins.reserve(points.size());
    for (double mel : points)
        bins.push_back(static_cast<int64_t>(std::floor(static_cast<double>(c.nFFT + 1) * melToHz(mel) / c.sampleRate)));

    std::vector<std::vector<float>> bank(static_cast<size_t>(c.melBins), std::vector<float>(static_cast<size_t>(half + 1)));
    for (int64_t i = 1; i <= c.melBins && i + 1 < static_cast<int64_t>(bins.size()); ++i) {
        auto& row = bank[static_cast<size_t>(i - 1)];
        const int64_t left = std::clamp<int64_t>(bins[i - 1], 0, half);
        const int64_t centre = std::clamp<int64_t>(bins[i], 0, half);
        int64_t right = std::min<int64_t>(bins[i + 1], half);
        if (right < 0) {
            if (left >= centre) continue;
            right = 0;
        }
        // Rising edge: left 10 and centre 14 give 0, 0.25, 0.5 and 0.75 on bins 10..13, so the
        // span starts at bin 11.
        if (left < centre)
            for (int64_t k = 0; k < centre - left; ++k)
                row[static_cast<size_t>(left + k)] = static_cast<float>(static_cast<double>(k) / static_cast<double>(centre - left));
        // Falling edge: centre 14 and right 20 give 1 at bin 14 down to 1/6 at bin 19; bin right
        // itself stays 0.
        if (centre < right)
            for (int64_t j = centre; j < right; ++j)
                row[static_cast<size_t>(j)] = static_cast<float>(static_cast<double>(right - j) / static_cast<double>(right - centre));
    }
    return bank;
}

std::vector<float> AudioFeatureExtractor::centerPad(const SampleArray& audio, int64_t p) {
    if (p <= 0) return audio;
    const int64_t n = static_cast<int64_t>(audio.size());
    const int64_t total = n + 2 * p;
    std::vector<float> padded(static_cast<size_t>(total), 0.0f);
    std::copy(audio.begin(), audio.end(), padded.begin() + p);
    // With fewer than two samples nothing is mirrored and the padding stays zero.
    if (n < 2) return padded;
    for (int64_t j = 0; j < p; ++j) {
        // The start is mirrored without repeating the first sample: [a,b,c,d] with p = 2 begins c,
        // b, a.
        padded[static_cast<size_t>(j)] = audio[static_cast<size_t>(std::min(p - j, n - 1))];
        padded[static_cast<size_t>(total - 1 - j)] = audio[static_cast<size_t>(std::max<int64_t>(n - 2 - j, 0))];
    }
    return padded;
}

FeatureTensor AudioFeatureExtractor::extractFeatures(const SampleArray& audio) const {
    const int64_t melBins = config_.melBins;
    // Empty audio gives one all-zero frame per mel bin and skips the normalisation below.
    if (audio.empty()) return FeatureTensor{std::vector<float>(static_cast<size_t>(melBins), 0.0f), melBins, 1};

    const int64_t nFFT = config_.nFFT;
    const int64_t spectrum = nFFT / 2 + 1;
    const std::vector<float> padded = centerPad(audio, nFFT / 2);
    const int64_t total = static_cast<int64_t>(padded.size());
    // Example: 16000 samples with nFFT 512, window 400 and hop 160 pad to 16512 samples and give
    // (16512-400)/160+1 = 101 frames.
    const int64_t frames = std::max<int64_t>(1, (total - config_.windowSize) / config_.hopSize + 1);

    // Bin-major layout: the value for bin m at frame t is at m*frames + t.
    FeatureTensor features{std::vector<float>(static_cast<size_t>(melBins * frames)), melBins, frames};
    std::vector<kiss_fft_scalar> frame(static_cast<size_t>(nFFT));
    std::vector<kiss_fft_cpx> bins(static_cast<size_t>(spectrum));
    std::vector<float> power(static_cast<size_t>(spectrum));
    const float scale = 1.0f / static_cast<float>(nFFT);

    {
        std::lock_guard lock(planMutex_);
        for (int64_t t = 0; t < frames; ++t) {
            const int64_t start = t * config_.hopSize;
            // A frame is short only when the padded audio is shorter than the window, which the
            // at-least-one-frame rule allows; the rest of the frame stays zero.
            const int64_t count = std::max<int64_t>(0, std::min(config_.windowSize, total - start));
            std::fill(frame.begin(), frame.end(), 0.0f);
            for (int64_t k = 0; k < count; ++k)
                frame[static_cast<size_t>(k)] = padded[static_cast<size_t>(start + k)] * window_[static_cast<size_t>(k)];
            kiss_fftr(plan_->cfg, frame.data(), bins.data());
            for (int64_t k = 0; k < spectrum; ++k) {
                const auto& b = bins[static_cast<size_t>(k)];
                power[static_cast<size_t>(k)] = (b.r * b.r + b.i * b.i) * scale;
            }
            for (int64_t m = 0; m < melBins; ++m) {
                const auto& row = melFilterBank_[static_cast<size_t>(m)];
                const FilterSpan span = filterSpans_[static_cast<size_t>(m)];
                float energy = 0.0f;
                for (int64_t k = span.first; k < span.end; ++k)
                    energy += row[static_cast<size_t>(k)] * power[static_cast<size_t>(k)];
                features.values[static_cast<size_t>(m * frames + t)] = std::log(std::max(energy, kEnergyFloor));
            }
        }
    }

    // Each bin's row is normalised on its own (population variance, floored).
    for (int64_t m = 0; m < melBins; ++m) {
        float* row = features.values.data() + m * frames;
        double sum = 0.0;
        for (int64_t t = 0; t < frames; ++t) sum += row[t];
        const double mean = sum / static_cast<double>(frames);
        double squares = 0.0;
        for (int64_t t = 0; t < frames; ++t) {
            const double centred = row[t] - mean;
            squares += centred * centred;
        }
        // Uses population variance over frames, so a single frame or a constant row makes every
        // value 0.
        const double scaleBy = 1.0 / std::sqrt(std::max(squares / static_cast<double>(frames), kVarianceFloor));
        for (int64_t t = 0; t < frames; ++t) row[t] = static_cast<float>((row[t] - mean) * scaleBy);
    }
    return features;
}

}  // namespace sorvano
