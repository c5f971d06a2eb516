#pragma once
// A recognition engine for replays and tests without a speech model: it "recognises" what it was
// given, the length of the audio, so a run shows exactly which audio went where.

#include "Shared/EngineInterfaces.hpp"

namespace sorvano {

class DeterministicTestEngine final : public ASRTranscribing, public ASRStreamingTranscribing {
public:
    /// "2.40 s of audio (38400 samples)".
    TranscriptionResult transcribe(const SampleArray& audio) override;
    /// "chunk3": one word per chunk, so merged partial transcripts list the chunks heard.
    PartialResult transcribeChunk(const SampleArray& audio, const StreamingContext& context) override;

    static std::string describe(size_t sampleCount, double sampleRate = 16000);
};

}  // namespace sorvano
