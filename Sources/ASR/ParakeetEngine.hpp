#pragma once
// On-device recognition with the Parakeet TDT model: log-mel features, the encoder and greedy
// token-and-duration decoding, for whole segments and for streaming chunks.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ASR/OnnxSessions.hpp"
#include "ASR/TDTDecoder.hpp"
#include "Audio/LogMelFeatureExtractor.hpp"
#include "Shared/EngineInterfaces.hpp"

namespace sorvano {

class ParakeetEngine final : public ASRTranscribing, public ASRStreamingTranscribing {
public:
    /// Builds the sessions, the vocabulary and (when none is given) the standard feature extractor.
    /// Throws OnnxRuntimeError, VocabularyError or AudioFeatureExtractor::ConfigurationError.
    ParakeetEngine(const std::string& encoderPath, const std::string& decoderPath, const std::string& vocabularyPath,
                   std::unique_ptr<AudioFeatureExtracting> featureExtractor = nullptr);
    ParakeetEngine(std::unique_ptr<EncoderRunning> encoderSession, std::unique_ptr<DecoderTranscribing> decoder,
                   std::unique_ptr<AudioFeatureExtracting> featureExtractor);

    TranscriptionResult transcribe(const SampleArray& audio) override;
    TranscriptionResult transcribeFeatures(const FeatureTensor& features);
    PartialResult transcribeChunk(const SampleArray& audio, const StreamingContext& context) override;
    void resetStreamingState() override {}
    /// Checked before each stage (features, encoder, decoder): a recognition ends within one stage.
    void stopAllRecognition() override;

    /// The configuration the engine's own extractor uses.
    static AudioFeatureExtractor::Configuration standardFeatureConfiguration();

private:
    struct DecodeTimings {
        std::string text;
        double featureMs = 0;
        double encoderMs = 0;
        double decoderMs = 0;
        double totalMs = 0;
    };

    DecodeTimings decodeWithTimings(const SampleArray& audio);
    std::string encodeAndDecode(const FeatureTensor& features, double& encoderMs, double& decoderMs);

    std::unique_ptr<EncoderRunning> encoderSession_;
    std::unique_ptr<DecoderTranscribing> decoder_;
    std::unique_ptr<AudioFeatureExtracting> featureExtractor_;
    std::mutex inferenceLock_;
    std::atomic<bool> stopped_{false};
};

}  // namespace sorvano
