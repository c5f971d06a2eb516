/*
 * Produces transcripts that only report what the engine was given. A whole recording becomes its
 * length in seconds and samples, and a streamed chunk becomes its index, so the output can be
 * predicted exactly.
 */
#include "DeterministicTestEngine.hpp"

#include <cstdio>
#include <string>

namespace sorvano {

std::string DeterministicTestEngine::describe(size_t sampleCount, double sampleRate) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f s of audio (%zu samples)", double(sampleCount) / sampleRate, sampleCount);
    return text;
}

TranscriptionResult DeterministicTestEngine::transcribe(const SampleArray& audio) {
    // Uses the default rate of 16000 Hz, so 38400 samples read as 2.40 s.
    return TranscriptionResult{describe(audio.size()), {}, true, 0};
}

PartialResult DeterministicTestEngine::transcribeChunk(const SampleArray& audio, const StreamingContext& context) {
    (void)audio;
    return PartialResult{"chunk" + std::to_string(context.chunkIndex), context.isFinalChunk, 0, 0, 0, 0};
}

}  // namespace sorvano
