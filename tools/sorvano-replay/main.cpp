// Replays an audio file through the dictation pipeline, frame by frame, and prints every burst,
// partial update and the stop final it produces.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <thread>

#include "Audio/AudioCaptureService.hpp"
#include "Audio/WaveFileLoader.hpp"
#include "EngineFactory.hpp"
#include "Pipeline/DictationPipeline.hpp"
#include "Shared/Logger.hpp"
#include "SusurraEngine/ComputeThreads.hpp"
#include "ToolOptions.hpp"

using namespace sorvano;

namespace {

// The rate the loader produces and the one used to turn sample offsets into seconds.
constexpr double sampleRate = 16000;
// Each replayed chunk is one pipeline VAD frame; the last chunk of a file may be shorter.
constexpr int64_t frameSamples = DictationPipeline::vadFrameSamples;

// Joins the known engine and scorer names with "|" into the usage line, e.g. "a|b".
void printUsage() {
    std::string engines, scorers;
    for (auto& n : engineNames()) engines += (engines.empty() ? "" : "|") + n;
    for (auto& n : scorerNames()) scorers += (scorers.empty() ? "" : "|") + n;
    std::fprintf(stderr,
                 "usage: sorvano-replay FILE [--streaming] [--engine %s] [--vad %s] [--threshold P] [--verbose]\n"
                 "Replays FILE (any format the loader reads) through the dictation pipeline in 32 ms frames and\n"
                 "prints each burst of speech with its place in the file, partial updates with --streaming, and\n"
                 "the final result of the stop.\n",
                 engines.c_str(), scorers.c_str());
}

// Seconds from the start of the file.
struct Span {
    double start = 0;
    double end = 0;
};

// Right-aligned to seven characters with two decimals: 3.5 becomes "   3.50 s".
std::string seconds(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%7.2f s", t);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    restartWithSleepingComputeThreads(argv);
    std::set<std::string> valueOptions = {"engine", "vad", "threshold"};
    // Each engine's own options are accepted as value options too.
    for (const auto& name : engineOptionNames()) valueOptions.insert(name);
    const ToolOptions options = ToolOptions::parseCommandLine(argc, argv, "sorvano-replay", {"streaming", "verbose"},
                                                              valueOptions, 1, printUsage);
    const std::string engineName = options.value("engine", defaultEngineName);
    const std::string scorerName = options.value("vad", defaultScorerName);
    const auto known = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!known(engineNames(), engineName) || !known(scorerNames(), scorerName)) {
        // Names are checked before the file is read; the factory explains which ones exist.
        try {
            // The engine is built here only when its name is unknown, so that the factory's
            // ToolUsageError names the choices; the scorer is built in this branch whether or not
            // its name is known.
            if (!known(engineNames(), engineName)) makeEngine(engineName, options, StreamingConfig());
            makeScorer(scorerName, options);
        } catch (const ToolUsageError& e) {
            ToolOptions::usageFailure("sorvano-replay", e.what(), printUsage);
        }
    }
    // Pipeline log lines are for --verbose; the replay prints its own summary.
    if (!options.flag("verbose")) Log::setSink([](LogLevel, std::string_view, std::string_view) {});

    const std::string path = options.positionals()[0];
    SampleArray samples;
    try {
        samples = WaveFileLoader::loadMono16kFloat(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvano-replay: %s\n", e.what());
        return 1;
    }

    const bool streaming = options.flag("streaming");
    StreamingConfig config(StreamingConfig::defaultChunkDurationSec, StreamingConfig::defaultLeftContextDurationSec,
                           StreamingConfig::defaultRightLookaheadDurationSec, sampleRate,
                           StreamingConfig::defaultMaxUpdateHz, streaming);
    EngineSetup setup;
    std::unique_ptr<VADScoring> scorer;
    float threshold = 0.5f;
    // A ToolUsageError (bad threshold or option) is a usage failure; any other failure while
    // building, such as a model that cannot load, prints the message and exits 1.
    try {
        threshold = static_cast<float>(options.number("threshold").value_or(0.5));
        setup = makeEngine(engineName, options, config);
        scorer = makeScorer(scorerName, options);
    } catch (const ToolUsageError& e) {
        ToolOptions::usageFailure("sorvano-replay", e.what(), printUsage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvano-replay: %s\n", e.what());
        return 1;
    }

    auto executor = std::make_shared<ManualExecutor>();
    // The capture is never started: the file's frames reach the pipeline through
    // processFixtureChunk below.
    auto capture = std::make_shared<AudioCaptureService>(frameSamples, executor);
    auto vad = std::make_shared<VADProcessor>(std::move(scorer), threshold);
    auto segmenter = std::make_shared<SpeechSegmenter>(250, 300);
    auto pipeline = DictationPipeline::create(capture, vad, segmenter, setup.engine, setup.streamingProvider, config,
                                              executor);

    const double duration = double(samples.size()) / sampleRate;
    std::printf("%s: %.2f s (%zu samples at 16 kHz)\n", std::filesystem::path(path).filename().c_str(), duration,
                samples.size());
    std::printf("engine %s, voice activity %s (threshold %.2f), streaming %s\n\n", engineName.c_str(),
                scorerName.c_str(), threshold, pipeline->streamingProvider() ? "on" : "off");

    // Segment bounds come from the frame-by-frame decisions seen here; the results arrive later, in
    // the order their segments closed.
    double position = 0;    // end of the audio replayed so far
    double frameStart = 0;  // start of the frame just replayed: a segment ends there
    // VAD speech state after the last frame, used to find where a stretch of speech begins.
    bool inSpeech = false;
    // Set just before the stop, so state changes the stop causes are not taken as closed bursts.
    bool stopped = false;
    double speechStart = 0;
    // Spans of closed segments, oldest first; results take them off the front in the order their
    // segments closed.
    std::deque<Span> closed;
    int bursts = 0;
    bool idle = false;
    bool stopFinal = false;

    // Set only when speech is still open at the end of the file.
    std::optional<Span> stopSpan;
    auto label = [&](const std::optional<Span>& span, const char* otherwise) {
        return span ? "[" + seconds(span->start) + " -" + seconds(span->end) + "]" : std::string(otherwise);
    };
    // Before the stop, entering transcribing means a segment closed at the start of the current
    // frame. Example: speech from 1.00 s and transcribing while the frame at 4.00 s is fed pushes
    // [1.00, 4.00], and the next span starts at 4.00.
    pipeline->onStateChange = [&](PipelineState state) {
        if (state == PipelineState::transcribing && !stopped) {
            closed.push_back({speechStart, frameStart});
            speechStart = frameStart;  // a forced cut keeps the stretch open
        }
        // Going idle after the stop is what lets the drain loop below end.
        if (state == PipelineState::idle && stopped) idle = true;
    };
    // Each final result takes the oldest closed span; when none is left it is the stop final,
    // labelled with stopSpan or, when no speech was open at the end, with the streaming
    // placeholder.
    pipeline->onFinalResult = [&](const TranscriptionResult& result) {
        if (!closed.empty()) {
            const Span span = closed.front();
            closed.pop_front();
            std::printf("%s burst %d: \"%s\" (%.0f ms)\n", label(span, "").c_str(), ++bursts, result.text.c_str(),
                        result.latencyMs);
            return;
        }
        std::printf("%s stop final: \"%s\" (%.0f ms)\n", label(stopSpan, "[  streaming transcript  ]").c_str(),
                    result.text.c_str(), result.latencyMs);
        stopFinal = true;
    };
    // The time shown is the end of the audio fed so far, not a place within the speech.
    pipeline->onPartialResult = [&](const StreamingUpdate& update) {
        std::printf("[%s]            partial #%llu%s: %s\n", seconds(position).c_str(),
                    static_cast<unsigned long long>(update.revision), update.isFinal ? " (final)" : "",
                    update.text.c_str());
    };
    bool voiceActivityFailed = false;
    // A VAD error sets the failure flag and keeps the queue as it is; any other error drops the
    // oldest span, so later results stay matched to their own spans.
    pipeline->onError = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ReportableError& e) {
            // A failed voice activity step belongs to no burst: it means none could be found.
            if (e.errorDomain() == "VADError") {
                voiceActivityFailed = true;
                std::printf("error: %s\n", e.what());
                return;
            }
            if (!closed.empty()) closed.pop_front();
            std::printf("error: %s\n", e.what());
        } catch (const std::exception& e) {
            if (!closed.empty()) closed.pop_front();
            std::printf("error: %s\n", e.what());
        }
    };
    pipeline->onStreamingFallback = [] { std::printf("streaming gave up after repeated failures\n"); };

    // frameStart is set before the chunk is fed so that state changes raised while it is processed
    // close their segment there. Example: offset 32000 gives frameStart 2.00 s.
    for (size_t offset = 0; offset < samples.size(); offset += frameSamples) {
        const size_t end = std::min(samples.size(), offset + frameSamples);
        frameStart = double(offset) / sampleRate;
        pipeline->processFixtureChunk(AudioChunk{SampleArray(samples.begin() + offset, samples.begin() + end),
                                                 sampleRate, frameStart});
        // Any VAD state other than silence counts as speech; speechStart moves only on the change
        // from silence to speech.
        const bool speech = !(vad->state() == VADProcessor::State::silence());
        if (speech && !inSpeech) speechStart = frameStart;
        inSpeech = speech;
        position = double(end) / sampleRate;
        // Runs the work the pipeline queued for this frame on this thread, so results print
        // between frames as they come.
        executor->pump();
    }

    // Whatever speech is still open at the end of the file becomes the stop final.
    position = duration;
    // The still-open stretch runs from its start to the file's end and labels the stop final.
    if (inSpeech) stopSpan = Span{speechStart, duration};
    stopped = true;
    pipeline->stop();
    // Checked directly in case the pipeline is already idle when stop returns, so the loop below
    // does not wait for a callback.
    if (pipeline->state() == PipelineState::idle) idle = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // Drains until idle has been seen and nothing is queued, sleeping 2 ms whenever a pump ran
    // nothing; after 10 minutes it gives up with exit 1.
    while (!idle || executor->pending() > 0) {
        if (executor->pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "sorvano-replay: the pipeline did not finish within 10 minutes\n");
            return 1;
        }
    }
    // The capture queue hands the pipeline back to this thread after the run's end, which may come
    // after it read idle: a stop queued behind that returns once it was handed over.
    capture->stopCapture();
    executor->pump();

    // Example: two bursts and a stop final print "2 bursts, then the stop final"; no burst and no
    // stop final print "0 bursts, no speech found".
    std::printf("\n%d burst%s%s\n", bursts, bursts == 1 ? "" : "s",
                stopFinal ? ", then the stop final" : (bursts == 0 ? ", no speech found" : ""));
    // Only a VAD failure makes the exit code 1; other reported errors still end with 0.
    return voiceActivityFailed ? 1 : 0;
}
