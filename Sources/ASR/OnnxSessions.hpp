#pragma once
// Typed owners of the bridge's handles: the Parakeet encoder and decoder-joint sessions and the
// Silero VAD session. Each object owns exactly one handle and releases it when destroyed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Audio/LogMelFeatureExtractor.hpp"
#include "ASR/OnnxRuntimeError.hpp"
#include "Shared/PipelineTypes.hpp"

struct AsrSession;
struct DecoderSession;
struct VadSession;

namespace sorvano {

struct EncoderOutput {
    std::vector<float> values;
    int64_t encodedFrames = 0;
    int64_t encodedBins = 1024;
};

struct DecoderStepOutput {
    std::vector<float> logits;
    int64_t vocabSize = 0;
    std::vector<float> state1;
    std::vector<float> state2;
    std::optional<int32_t> predictedToken;
    std::optional<int32_t> predictedDuration;
};

/// The process-wide runtime, initialised on construction.
class OnnxRuntimeBridge final {
public:
    OnnxRuntimeBridge();
    /// The calling thread's last bridge failure, or "Unknown error" when the bridge gives none.
    static std::string lastError();
};

class EncoderRunning {
public:
    virtual ~EncoderRunning() = default;
    virtual EncoderOutput runEncoder(const FeatureTensor& features) = 0;
};

class TDTDecoderBackend {
public:
    virtual ~TDTDecoderBackend() = default;
    virtual DecoderStepOutput runDecoderStep(const EncoderOutput& encoderOutput, int32_t targetToken,
                                             const std::vector<float>& state1, const std::vector<float>& state2,
                                             int64_t timeIndex) = 0;
};

class OnnxEncoderSession final : public EncoderRunning {
public:
    explicit OnnxEncoderSession(const std::string& modelPath);
    ~OnnxEncoderSession() override;
    OnnxEncoderSession(const OnnxEncoderSession&) = delete;
    OnnxEncoderSession& operator=(const OnnxEncoderSession&) = delete;

    EncoderOutput runEncoder(const FeatureTensor& features) override;

private:
    static constexpr int64_t expectedFeatureBins = 128;
    AsrSession* handle_ = nullptr;
};

class OnnxDecoderSession final : public TDTDecoderBackend {
public:
    static constexpr int64_t stateSize = 1280;

    explicit OnnxDecoderSession(const std::string& modelPath);
    ~OnnxDecoderSession() override;
    OnnxDecoderSession(const OnnxDecoderSession&) = delete;
    OnnxDecoderSession& operator=(const OnnxDecoderSession&) = delete;

    DecoderStepOutput runDecoderStep(const EncoderOutput& encoderOutput, int32_t targetToken,
                                     const std::vector<float>& state1, const std::vector<float>& state2,
                                     int64_t timeIndex) override;
    /// How many classes each step scores (pieces, blank, durations) as the model declares it; nothing
    /// when the model leaves it open.
    std::optional<int64_t> scoredClasses() const;

private:
    static constexpr int64_t expectedEncoderBins = 1024;
    DecoderSession* handle_ = nullptr;
};

class OnnxVADSession final {
public:
    explicit OnnxVADSession(const std::string& modelPath);
    ~OnnxVADSession();
    OnnxVADSession(const OnnxVADSession&) = delete;
    OnnxVADSession& operator=(const OnnxVADSession&) = delete;

    /// The speech probability of one 512-sample frame; 0 on any failure, which lastFailure() then tells.
    float speechProbability(const SampleArray& samples);
    /// Why the last speechProbability call failed; nothing when it succeeded.
    const std::optional<std::string>& lastFailure() const { return lastFailure_; }
    /// Clears the recurrent state and the carried context.
    void reset();

private:
    VadSession* handle_ = nullptr;
    std::optional<std::string> lastFailure_;
};

}  // namespace sorvano
