// Recognises one audio file with an on-device engine and prints the text, the time spent in each
// stage and the real-time factor.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ASR/ParakeetEngine.hpp"
#include "ASR/ParakeetModelFiles.hpp"
#include "Audio/WaveFileLoader.hpp"
#include "Shared/Logger.hpp"
#include "SusurraEngine/ComputeThreads.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "ToolOptions.hpp"

using namespace sorvano;

namespace {

// Turns the command line into one Recogniser, a function from 16 kHz mono samples to a Transcript,
// built by makeParakeet or makeSusurra. main then loads the file and feeds it to that function in
// pieces of at most 300 seconds. It joins the pieces' text with single spaces, sums their stage
// times, and prints the text followed by one timing line with the real-time factor. A stage an
// engine does not time stays negative and is left out of that line.
constexpr const char* kTool = "sorvano-transcribe";

void printUsage() {
    std::fprintf(stderr,
                 "usage: sorvano-transcribe [--engine parakeet] --models DIR [--verbose] FILE\n"
                 "       sorvano-transcribe --engine susurra --model-dir DIR [--verbose] FILE\n"
                 "Recognises FILE (any format the loader reads, converted to 16 kHz mono) and prints the text,\n"
                 "then the milliseconds spent on features, encoder and decoder, and the real-time factor.\n"
                 "  --engine parakeet  the Parakeet model over ONNX Runtime (the default)\n"
                 "  --models DIR       folder with the encoder, decoder and vocabulary files\n"
                 "  --engine susurra   a Whisper model over whisper.cpp (reports only the total)\n"
                 "  --model-dir DIR    folder holding the ggml Whisper model file\n");
}

// At 16 kHz this is 4,800,000 samples per piece.
constexpr double kLongestSegmentSeconds = 300;

struct Transcript {
    std::string text;
    double featureMs = -1;  // negative: the engine does not report the stage
    double encoderMs = -1;
    double decoderMs = -1;
    // Starts at zero, not negative, because both engines report a total.
    double totalMs = 0;
};

using Recogniser = std::function<Transcript(const SampleArray&)>;

// The engine is built once and shared into the returned function, so every piece reuses the loaded
// model.
Recogniser makeParakeet(const ToolOptions& options) {
    auto folder = options.value("models");
    if (!folder) ToolOptions::usageFailure(kTool, "--engine parakeet needs --models DIR", printUsage);
    ParakeetModelFiles files = ParakeetModelFiles::locate(*folder);
    auto engine = std::make_shared<ParakeetEngine>(files.encoderPath, files.decoderPath, files.vocabularyPath);
    return [engine](const SampleArray& audio) {
        // One final chunk without context is a whole-file recognition that reports its stages.
        PartialResult result = engine->transcribeChunk(audio, StreamingContext{{}, {}, 0, true});
        return Transcript{result.text, result.featureLatencyMs, result.encoderLatencyMs, result.decoderLatencyMs,
                          result.latencyMs};
    };
}

Recogniser makeSusurra(const ToolOptions& options) {
    auto folder = options.value("model-dir");
    if (!folder) ToolOptions::usageFailure(kTool, "--engine susurra needs --model-dir DIR", printUsage);
    // The model name is the folder's last path component: "models/small" gives "small".
    auto engine = std::make_shared<SusurraEngine>(std::filesystem::path(*folder).filename().string(), *folder);
    // Models load here, before the function is returned, so a load failure is reported before any
    // audio is decoded.
    engine->loadModels();
    // Only text and total are filled in; the three stage times keep their -1, and the timing line
    // omits them.
    return [engine](const SampleArray& audio) {
        auto result = engine->transcribeToText(audio);
        Transcript transcript;
        transcript.text = result.text;
        transcript.totalMs = result.latencyMs;
        return transcript;
    };
}

// The engines this tool knows, by the name given with --engine.
Recogniser makeRecogniser(const std::string& name, const ToolOptions& options) {
    if (name == "parakeet") return makeParakeet(options);
    if (name == "susurra") return makeSusurra(options);
    ToolOptions::usageFailure(kTool, "unknown engine \"" + name + "\"", printUsage);
}

// Gives, for example, "encoder_ms=12.3 " with a trailing space, so the stages can be concatenated
// directly before total_ms.
std::string stage(const char* name, double ms) {
    if (ms < 0) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%s_ms=%.1f ", name, ms);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    restartWithSleepingComputeThreads(argv);
    const ToolOptions options =
        ToolOptions::parseCommandLine(argc, argv, kTool, {"verbose"}, {"engine", "models", "model-dir"}, 1, printUsage);
    // Without --verbose, every log message is discarded, leaving stdout for the results and stderr
    // for errors.
    if (!options.flag("verbose")) Log::setSink([](LogLevel, std::string_view, std::string_view) {});
    try {
        // Options and models first: a mistake there must not wait for a long file to be decoded.
        Recogniser recognise = makeRecogniser(options.value("engine", "parakeet"), options);
        const SampleArray audio = WaveFileLoader::loadMono16kFloat(options.positionals()[0]);
        // The engine sees at most what the application hands it in one piece: the segmenter's longest
        // stretch of speech.
        const size_t piece = static_cast<size_t>(kLongestSegmentSeconds * 16000);
        Transcript result;
        // The start == 0 test makes an empty file still pass once through recognise, with an empty
        // array. A 700-second file (11,200,000 samples) is cut into 0–4.8M, 4.8M–9.6M and
        // 9.6M–11.2M, giving three calls.
        for (size_t start = 0; start < audio.size() || start == 0; start += piece) {
            const size_t end = std::min(audio.size(), start + piece);
            Transcript part = recognise(SampleArray(audio.begin() + static_cast<std::ptrdiff_t>(start),
                                                    audio.begin() + static_cast<std::ptrdiff_t>(end)));
            if (!part.text.empty()) result.text += (result.text.empty() ? "" : " ") + part.text;
            // A negative sum takes the value, and a negative value leaves the sum unchanged. For
            // example, -1, then 40, then 35 gives 75, while a stage that no part times stays -1.
            auto add = [](double& sum, double value) { sum = sum < 0 ? value : (value < 0 ? sum : sum + value); };
            add(result.featureMs, part.featureMs);
            add(result.encoderMs, part.encoderMs);
            add(result.decoderMs, part.decoderMs);
            result.totalMs += part.totalMs;
            // Stops once a piece has reached the last sample.
            if (end == audio.size()) break;
        }
        const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
        std::printf("%s\n", result.text.c_str());
        // The real-time factor is seconds spent per second of audio: 30,000 ms for 600 s gives
        // 0.0500. Empty audio prints 0 instead of dividing by zero.
        std::printf("%s%s%stotal_ms=%.1f audio_s=%.2f rtf=%.4f\n", stage("features", result.featureMs).c_str(),
                    stage("encoder", result.encoderMs).c_str(), stage("decoder", result.decoderMs).c_str(),
                    result.totalMs, audioSeconds, audioSeconds > 0 ? result.totalMs / 1000.0 / audioSeconds : 0.0);
        return 0;
    } catch (const std::exception& e) {
        // Any exception from model loading, file loading or recognition ends the run here with
        // status 1.
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
