#pragma once
// The interfaces that separate the dictation pipeline from the engines it drives.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "Shared/PipelineTypes.hpp"

namespace sorvano {

using SpanTags = std::map<std::string, std::string>;

/// A recognition that ended unfinished because its engine was stopped (`stopAllRecognition`).
class RecognitionStopped : public std::runtime_error {
public:
    RecognitionStopped() : std::runtime_error("The recognition was stopped before it finished.") {}
};

/// Batch recognition of 16 kHz mono audio. Failures are thrown.
class ASRTranscribing {
public:
    virtual ~ASRTranscribing() = default;
    virtual TranscriptionResult transcribe(const SampleArray& audio) = 0;
    /// For a program on its way out, which must not exit under a computation: every recognition under
    /// way ends as soon as the engine can stop it, and every later one at once, throwing
    /// RecognitionStopped. Any thread; it does not wait. An engine that cannot stop finishes its work.
    virtual void stopAllRecognition() {}
};

/// Chunk-wise recognition: left context, chunk and look-ahead form one window.
class ASRStreamingTranscribing {
public:
    virtual ~ASRStreamingTranscribing() = default;
    virtual PartialResult transcribeChunk(const SampleArray& audio, const StreamingContext& context) = 0;
    virtual void resetStreamingState() {}
};

/// Produces partial results while a run is recording. Callbacks run on the provider's inference queue,
/// except a speech-end update that needs no recognition, which runs on the feeding thread.
class StreamingProvider {
public:
    using UpdateHandler = std::function<void(const StreamingUpdate&)>;
    using ErrorHandler = std::function<void(std::exception_ptr)>;
    using FallbackHandler = std::function<void()>;
    using SpanHandler = std::function<void(const std::string& operationName, double durationMs, const SpanTags& tags)>;

    virtual ~StreamingProvider() = default;
    virtual void feed(const SampleArray& samples, bool isSpeechActive) = 0;
    virtual void finalizeCurrentUtterance() = 0;
    virtual void reset() = 0;
    virtual void afterPendingInference(std::function<void()> work) = 0;
    /// The transcript of the last completed utterance, absent when there is none or it is empty.
    /// Contract shared by every provider: it belongs to one utterance only. A provider clears it, in
    /// queue order, when the next utterance begins and on reset(), and never fills it with a cut-down
    /// transcript; so work queued with afterPendingInference() behind an utterance's final job reads
    /// that utterance's text or nothing, never an earlier burst's.
    virtual std::optional<std::string> completedTranscript() = 0;

    UpdateHandler onUpdate;
    ErrorHandler onError;
    FallbackHandler onFallbackTriggered;
    SpanHandler onSpanComplete;
};

/// Speech probability of one voice-activity frame (512 samples at 16 kHz). Never fails: 0 when unscorable.
class VADScoring {
public:
    virtual ~VADScoring() = default;
    virtual float speechProbability(const SampleArray& chunk) = 0;
    virtual void reset() = 0;
    /// Why the last speechProbability call could not score its frame (it then answered 0); nothing
    /// when it scored.
    virtual std::optional<std::string> lastFailure() const { return std::nullopt; }
};

}  // namespace sorvano
