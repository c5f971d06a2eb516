/*
 * Provides white-space trimming over UTF-8 and the joining of Whisper's segment texts, plus the
 * engine that loads one recogniser and runs recognitions on it. loadModels picks a folder: the one
 * it was given, or a per-variant folder that it downloads into when no file is found there. It
 * builds a WhisperRecognizer from the file it finds and swaps it in under the lock. Each
 * transcription copies the shared pointer under the lock and then runs without it, so a later load
 * does not disturb recognitions in flight. The stopped flag is only ever set, so once
 * stopAllRecognition runs, every later call throws RecognitionStopped.
 */
#include "SusurraEngine/SusurraEngine.hpp"

#include <chrono>
#include <cstdio>

#include "Shared/Clock.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "Shared/WordSpacing.hpp"
#include "SusurraEngine/WhisperRecognizer.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

/// Length in bytes of the white space or newline character at the start of `text`, 0 when there is none.
size_t leadingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(0);
    // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, no-break space
    // The spaces handled past this point are all three bytes long in UTF-8.
    if (text.size() < 3) return 0;
    unsigned char c1 = byte(1), c2 = byte(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                 // ogham space
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                 // medium mathematical space
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                 // ideographic space
    return 0;
}

/// Length of the white space or newline character that ends `text`, 0 when there is none.
size_t trailingSpaceLength(std::string_view text) {
    // Tries the last 1, 2 and 3 bytes. A tail counts only when the whole tail is one space
    // character, so the last byte of another multi-byte character is never cut off alone.
    for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        std::string_view tail = text.substr(text.size() - length);
        if (leadingSpaceLength(tail) == length) return length;
    }
    return 0;
}

}  // namespace

// Strips from both ends until no space character is left, so " hi \n" gives "hi" and text made
// only of spaces gives an empty string.
std::string trimWhitespaceAndNewlines(std::string_view text) {
    while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string joinSegmentTexts(const std::vector<std::string>& segments) {
    std::string joined;
    for (const auto& segment : segments) {
        std::string trimmed = trimWhitespaceAndNewlines(segment);
        // Blank segments are dropped before the spacing check, so they cannot add a second space.
        if (trimmed.empty()) continue;
        // needsSpaceBetween is false while `joined` is empty, so the first segment gets no leading
        // space.
        if (needsSpaceBetween(joined, trimmed)) joined += ' ';
        joined += trimmed;
    }
    return joined;
}

// modelNotLoaded is the only case, so every error gets the same name and message.
SusurraEngineError::SusurraEngineError(Case kind)
    : ReportableError("SusurraEngineError", "modelNotLoaded",
                      "Susurra model has not been loaded. Call loadModels() first."),
      kind_(kind) {}

SusurraEngine::SusurraEngine(std::string modelVariant, std::optional<std::string> modelFolder,
                             SusurraEngineOptions options)
    : modelVariant(std::move(modelVariant)), modelFolder(std::move(modelFolder)), options(std::move(options)) {}

SusurraEngine::~SusurraEngine() = default;

void SusurraEngine::loadModels() {
    fs::path folder;
    if (modelFolder) {
        folder = *modelFolder;
    } else {
        fs::path base = options.modelsBase.empty() ? applicationDataDirectory() / "Models" : options.modelsBase;
        ggmlFileName(modelVariant);  // refuses a name that is not fit for a path
        // The variant is joined to the path only after the check above, so a name such as ".."
        // cannot lead outside base.
        folder = base / modelVariant;
        // A folder holding the variant's file, or exactly one other *.bin, skips the download.
        if (!findModelFile(folder, modelVariant)) {
            SusurraDownloader::download(modelVariant, folder.string(), options.download);
        }
    }
    // The variant only picks among several files; the recogniser itself is given the file alone.
    auto file = findModelFile(folder, modelVariant);
    if (!file) {
        throw WhisperError(WhisperError::Case::modelNotFound,
                           "No Whisper model file (ggml *.bin) found in " + folder.string() + ".");
    }
    // The recogniser is built outside the lock, so a slow load does not block recognitions still
    // using the old model; a throw here leaves susurra unchanged.
    auto recognizer = std::make_shared<WhisperRecognizer>(*file);
    {
        std::lock_guard guard(lock);
        susurra = std::move(recognizer);
    }
    Log::info("SusurraEngine", "Model loaded: " + modelVariant);
}

SusurraTextTranscribing::TextResult SusurraEngine::transcribeToText(const SampleArray& audio) {
    std::shared_ptr<WhisperRecognizer> instance;
    {
        std::lock_guard guard(lock);
        // The copy keeps this recogniser alive for the whole call even if loadModels replaces it
        // meanwhile.
        instance = susurra;
    }
    if (!instance) throw SusurraEngineError(SusurraEngineError::Case::modelNotLoaded);
    if (stopped.load()) throw RecognitionStopped();

    // Samples are counted at 16 kHz: 24000 samples are 1.5 s, and with the default options the
    // limit is 60 + 6 × 1.5 = 69 s.
    double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
    double limitSeconds = options.timeLimitBaseSeconds + options.timeLimitPerAudioSecond * audioSeconds;
    WhisperDecodeOptions decode;
    decode.language = options.language;
    decode.threads = options.threads;
    decode.trimAudioContext = options.trimAudioContext;
    decode.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(limitSeconds));
    // Passing the flag's address lets stopAllRecognition reach recognitions already running, not
    // only later calls.
    decode.stop = &stopped;
    decode.heldUntil = options.recognitionGate;

    Stopwatch stopwatch;
    WhisperTranscript transcript;
    try {
        transcript = instance->transcribe(audio, decode);
    } catch (const WhisperError& error) {
        // Only a time-out is rewritten; every other WhisperError passes through as it was thrown.
        if (error.kind() != WhisperError::Case::timedOut) throw;
        // When the stop flag is set, a time-out is reported as a stop rather than as a slow
        // recognition.
        if (stopped.load()) throw RecognitionStopped();
        // snprintf truncates a message longer than the buffer instead of writing past it.
        char message[160];
        std::snprintf(message, sizeof message,
                      "Whisper recognition of %.1f s of audio did not finish within %.0f s and was stopped.",
                      audioSeconds, limitSeconds);
        throw WhisperError(WhisperError::Case::timedOut, message);
    }
    return TextResult{joinSegmentTexts(transcript.segments), stopwatch.elapsedMs()};
}

void SusurraEngine::stopAllRecognition() { stopped.store(true); }

TranscriptionResult SusurraEngine::transcribe(const SampleArray& audio) {
    TextResult result = transcribeToText(audio);
    // Only the text and the latency come from the engine; the other fields are fixed values.
    return TranscriptionResult{std::move(result.text), {}, true, result.latencyMs};
}

}  // namespace sorvano
