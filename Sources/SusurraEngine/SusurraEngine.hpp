#pragma once
// The Whisper engine adapter: batch recognition for the dictation pipeline and text recognition for
// the Susurra streaming provider, over one loaded Whisper model.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/EngineInterfaces.hpp"
#include "Shared/ReportableError.hpp"
#include "SusurraEngine/SusurraDownloader.hpp"

namespace sorvano {

class WhisperRecognizer;

/// Text recognition of a whole clip, as the streaming provider asks for it.
class SusurraTextTranscribing {
public:
    struct TextResult {
        std::string text;
        double latencyMs = 0;
    };

    virtual ~SusurraTextTranscribing() = default;
    /// 16 kHz mono samples in, the recognised text and the engine's own latency out. Throws on failure.
    virtual TextResult transcribeToText(const SampleArray& audio) = 0;
};

class SusurraEngineError : public ReportableError {
public:
    enum class Case { modelNotLoaded };

    explicit SusurraEngineError(Case kind = Case::modelNotLoaded);
    Case kind() const { return kind_; }
    std::string errorDescription() const { return message(); }
    bool operator==(const SusurraEngineError& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
};

struct SusurraEngineOptions {
    /// Spoken language for multilingual models (the language setting); English-only models ignore it.
    std::string language = "en";
    /// Worker threads per recognition; 0 keeps whisper.cpp's default.
    int threads = 0;
    /// Encode only as much audio context as a clip needs (clips shorter than 30 s).
    bool trimAudioContext = true;
    /// A recognition may take this long plus timeLimitPerAudioSecond for each second of audio before
    /// it is stopped and reported as an error.
    double timeLimitBaseSeconds = 60;
    double timeLimitPerAudioSecond = 6;
    /// Where a variant is looked for, in a folder named after it, when no model folder is given; a
    /// missing file is downloaded there. Empty: the Models folder of the application data directory.
    std::filesystem::path modelsBase;
    SusurraDownloadSettings download;
    /// A test's means: every recognition waits inside whisper.cpp until this file exists, the engine
    /// is stopped or the recognition's time limit has passed (WhisperDecodeOptions::heldUntil).
    std::optional<std::filesystem::path> recognitionGate;
};

/// The text of a recognition's segments: each trimmed of white space and newlines, empty ones dropped,
/// the rest joined with one space where needsSpaceBetween the text so far and the next says so (none
/// between Chinese, Japanese or Thai segments, which Whisper starts without a space).
std::string joinSegmentTexts(const std::vector<std::string>& segments);

/// `text` without leading and trailing white space and newlines (ASCII and the Unicode spaces).
std::string trimWhitespaceAndNewlines(std::string_view text);

class SusurraEngine final : public ASRTranscribing, public SusurraTextTranscribing {
public:
    /// `modelFolder`, when given, holds the ggml model file and takes precedence over the variant name.
    SusurraEngine(std::string modelVariant, std::optional<std::string> modelFolder = std::nullopt,
                  SusurraEngineOptions options = {});
    ~SusurraEngine() override;

    /// Loads the model (downloading the variant first when there is no folder and no file yet) and keeps
    /// it, replacing an earlier one. Failures propagate and leave the engine as it was.
    void loadModels();

    /// Safe to call from several threads at once; each call runs on its own decoder state.
    TextResult transcribeToText(const SampleArray& audio) override;
    TranscriptionResult transcribe(const SampleArray& audio) override;
    /// Whisper checks between the steps of its computation: a recognition ends within one step.
    void stopAllRecognition() override;

    const std::string& variant() const { return modelVariant; }

private:
    std::atomic<bool> stopped{false};
    std::mutex lock;
    std::shared_ptr<WhisperRecognizer> susurra;
    const std::string modelVariant;
    const std::optional<std::string> modelFolder;
    const SusurraEngineOptions options;
};

}  // namespace sorvano
