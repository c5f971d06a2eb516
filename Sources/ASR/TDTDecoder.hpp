#pragma once
// Greedy token-and-duration transducer decoding of the Parakeet encoder output.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ASR/OnnxSessions.hpp"
#include "ASR/SentencePieceLikeTokenizer.hpp"

namespace sorvano {

class DecoderTranscribing {
public:
    virtual ~DecoderTranscribing() = default;
    virtual std::string decode(const EncoderOutput& encoderOutput) = 0;
};

class TDTDecoder final : public DecoderTranscribing {
public:
    /// The duration, in encoded frames, of each duration class.
    static constexpr int64_t durations[] = {0, 1, 2, 3, 4};
    static constexpr int64_t durationClasses = 5;

    TDTDecoder(std::unique_ptr<TDTDecoderBackend> backend, SentencePieceLikeTokenizer tokenizer);

    /// Throws OnnxRuntimeError::inferenceFailed for logits it cannot read, or the backend's error.
    std::string decode(const EncoderOutput& encoderOutput) override;

    /// The blank token: one past the last piece of the vocabulary.
    int64_t blankIndex() const { return blankIndex_; }
    const SentencePieceLikeTokenizer& tokenizer() const { return tokenizer_; }

private:
    void checkVocabularyAgainstLogits(int64_t vocabSize);

    std::unique_ptr<TDTDecoderBackend> backend_;
    SentencePieceLikeTokenizer tokenizer_;
    int64_t blankIndex_;
    std::atomic<bool> warnedAboutVocabulary_{false};
};

}  // namespace sorvano
