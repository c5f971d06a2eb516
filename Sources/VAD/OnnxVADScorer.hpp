#pragma once
// Speech probability from the Silero VAD v5 model through the ONNX Runtime bridge.

#include <string>

#include "ASR/OnnxSessions.hpp"
#include "Shared/EngineInterfaces.hpp"

namespace sorvano {

class OnnxVADScorer final : public VADScoring {
public:
    /// Throws OnnxRuntimeError when the runtime cannot start or the model cannot be loaded.
    explicit OnnxVADScorer(const std::string& modelPath);

    /// 0 for a frame that is not 512 samples or cannot be scored.
    float speechProbability(const SampleArray& chunk) override;
    void reset() override;
    std::optional<std::string> lastFailure() const override { return session_.lastFailure(); }

private:
    OnnxVADSession session_;
};

}  // namespace sorvano
