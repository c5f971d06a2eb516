#pragma once
// One loaded Whisper model over whisper.cpp: the engine instance behind the Susurra adapter.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/PipelineTypes.hpp"
#include "Shared/ReportableError.hpp"

struct whisper_context;
struct whisper_state;

namespace sorvano {

class WhisperError : public ReportableError {
public:
    enum class Case { modelNotFound, modelLoadFailed, transcriptionFailed, timedOut };

    WhisperError(Case kind, const std::string& message);
    Case kind() const { return kind_; }

private:
    Case kind_;
};

struct WhisperDecodeOptions {
    /// Spoken language for multilingual models; English-only models ignore it.
    std::string language = "en";
    /// Worker threads of one call; 0 keeps whisper.cpp's default.
    int threads = 0;
    /// Encode only as much audio context as the clip needs instead of the full 30 s window.
    bool trimAudioContext = true;
    /// The call is stopped (WhisperError timedOut) once this moment has passed.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// The call is stopped the same way as soon as this is set (checked between the steps of the
    /// computation); the caller keeps it alive for the call.
    const std::atomic<bool>* stop = nullptr;
    /// A test's means to make a recognition last as long as the test says: the call waits inside
    /// whisper.cpp's computation, at its first check for a stop (in the encoder, its threads and state
    /// alive), until this file exists, the stop comes or the deadline passes: the wait counts towards
    /// the deadline.
    std::optional<std::filesystem::path> heldUntil;
};

/// What one recognition produced.
struct WhisperTranscript {
    /// The text of every segment, in order, as whisper.cpp gave it.
    std::vector<std::string> segments;
    /// The audio context of the run that produced the segments (0 = full).
    int audioContext = 0;
    /// The trimmed run misbehaved and the clip was recognised again with the full context.
    bool retriedWithFullContext = false;
};

class WhisperRecognizer {
public:
    /// Loads a ggml Whisper model. Throws WhisperError (modelNotFound, modelLoadFailed).
    explicit WhisperRecognizer(const std::filesystem::path& modelFile);
    ~WhisperRecognizer();
    WhisperRecognizer(const WhisperRecognizer&) = delete;
    WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

    /// Recognises 16 kHz mono samples. Safe to call from several threads at once: every call runs on
    /// a decoder state of its own over the shared weights. Throws WhisperError.
    WhisperTranscript transcribe(const SampleArray& audio, const WhisperDecodeOptions& options = {});

    /// The audio context a trimmed run uses for `sampleCount` samples; 0 when the full window is needed.
    int audioContextFor(size_t sampleCount) const;

    const std::filesystem::path& modelFile() const { return modelFile_; }
    /// Whisper's raw context, for callers that compare against whisper.cpp directly.
    whisper_context* context() const { return context_; }

private:
    struct Attempt;
    Attempt run(whisper_state* state, const SampleArray& audio, const WhisperDecodeOptions& options, int audioContext);
    whisper_state* acquireState();
    void releaseState(whisper_state* state, bool reusable);

    std::filesystem::path modelFile_;
    whisper_context* context_ = nullptr;
    int fullAudioContext_ = 0;
    std::mutex poolLock_;
    std::vector<whisper_state*> idleStates_;
};

}  // namespace sorvano
