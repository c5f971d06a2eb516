// Whisper recognition figures on a random-weight model with the dimensions of the published base
// model, generated at start: what the adapter adds over calling whisper.cpp directly, and what
// trimming the audio context to the clip saves against encoding the full 30 s window. The model's
// decoder ends each window at once, so a run costs what a trained model's run on a short clip costs
// (the encoder, mostly) instead of wandering through random tokens. The adapter is measured on an
// idle machine and beside twice as many busy threads as there are processors (a build, say): the
// figure whisper.cpp's waiting threads change most. Run as the programs run (their waiting threads
// sleep, see ComputeThreads.hpp); OMP_WAIT_POLICY=active shows what spinning threads cost.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <whisper.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Logger.hpp"
#include "SusurraEngine/ComputeThreads.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "SusurraEngine/WhisperRecognizer.hpp"

namespace {

namespace fs = std::filesystem;
using sorvano::SampleArray;

struct Fixture {
    fs::path folder;
    fs::path model;
    SampleArray clip3s;
    SampleArray clip10s;
};

SampleArray readSpeech(const std::string& id) {
    fs::path file = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-" + id + ".wav";
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (!handle) return {};
    SampleArray samples(static_cast<size_t>(info.frames));
    sf_readf_float(handle, samples.data(), info.frames);
    sf_close(handle);
    return samples;
}

/// Read speech cut (or repeated) to exactly `seconds`.
SampleArray speechOf(double seconds) {
    SampleArray source = readSpeech("0870");
    SampleArray more = readSpeech("0930");
    source.insert(source.end(), more.begin(), more.end());
    if (source.empty()) {
        std::fprintf(stderr, "pocketsphinx-testdata missing: using a synthetic tone\n");
        source.resize(16000);
        for (size_t i = 0; i < source.size(); ++i) source[i] = 0.1f * static_cast<float>((i * 440 % 16000) < 8000);
    }
    SampleArray clip;
    auto wanted = static_cast<size_t>(seconds * 16000);
    while (clip.size() < wanted) clip.insert(clip.end(), source.begin(), source.end());
    clip.resize(wanted);
    return clip;
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        std::string pattern = (fs::temp_directory_path() / "sorvano-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        made.folder = pattern;
        made.model = made.folder / "ggml-base.bin";
        std::string command = "/usr/bin/python3 '" SORVANO_BENCH_SOURCE_DIR "/tests/fixtures/make_whisper_ggml.py' '" +
                              made.model.string() + "' --dims base --decoder short";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "model generation failed: %s\n", command.c_str());
            std::abort();
        }
        made.clip3s = speechOf(3);
        made.clip10s = speechOf(10);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fixture().folder, ec);
        });
        return made;
    }();
    return f;
}

std::unique_ptr<sorvano::SusurraEngine> engine(bool trim) {
    sorvano::SusurraEngineOptions options;
    options.trimAudioContext = trim;
    auto made = std::make_unique<sorvano::SusurraEngine>("openai_whisper-base", fixture().folder.string(), options);
    made->loadModels();
    return made;
}

const SampleArray& clip(int seconds) { return seconds == 3 ? fixture().clip3s : fixture().clip10s; }

/// whisper.cpp called by hand, with the parameters the adapter uses.
void BM_WhisperDirect(benchmark::State& state) {
    const SampleArray& audio = clip(static_cast<int>(state.range(0)));
    sorvano::WhisperRecognizer sizing(fixture().model);
    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    whisper_context* context = whisper_init_from_file_with_params_no_state(fixture().model.c_str(), contextParams);
    whisper_state* decoder = whisper_init_state(context);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.print_timestamps = false;
    params.language = "en";
    params.audio_ctx = sizing.audioContextFor(audio.size());
    for (auto _ : state) {
        int status = whisper_full_with_state(context, decoder, params, audio.data(), static_cast<int>(audio.size()));
        benchmark::DoNotOptimize(status);
        std::string text;
        for (int i = 0; i < whisper_full_n_segments_from_state(decoder); ++i) {
            text += whisper_full_get_segment_text_from_state(decoder, i);
        }
        benchmark::DoNotOptimize(text);
    }
    whisper_free_state(decoder);
    whisper_free(context);
}

void BM_SusurraAdapter(benchmark::State& state) {
    const SampleArray& audio = clip(static_cast<int>(state.range(0)));
    auto adapter = engine(true);
    for (auto _ : state) benchmark::DoNotOptimize(adapter->transcribeToText(audio));
}

/// The adapter while other work keeps twice as many threads as there are processors busy.
void BM_SusurraAdapterOnABusyMachine(benchmark::State& state) {
    const SampleArray& audio = clip(static_cast<int>(state.range(0)));
    auto adapter = engine(true);
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&done] {
            volatile unsigned long spin = 0;
            while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    for (auto _ : state) benchmark::DoNotOptimize(adapter->transcribeToText(audio));
    done = true;
    for (auto& thread : load) thread.join();
}

/// range(0): clip seconds; range(1): 1 trims the audio context to the clip, 0 encodes the full window.
void BM_AudioContext(benchmark::State& state) {
    const SampleArray& audio = clip(static_cast<int>(state.range(0)));
    auto adapter = engine(state.range(1) == 1);
    for (auto _ : state) benchmark::DoNotOptimize(adapter->transcribeToText(audio));
    state.SetLabel(state.range(1) == 1 ? "trimmed" : "full context");
}

BENCHMARK(BM_WhisperDirect)->Arg(3)->Arg(10)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SusurraAdapter)->Arg(3)->Arg(10)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SusurraAdapterOnABusyMachine)->Arg(3)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AudioContext)->Args({3, 1})->Args({3, 0})->Args({10, 1})->Args({10, 0})->MinTime(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    sorvano::restartWithSleepingComputeThreads(argv);
    sorvano::Log::setSink([](sorvano::LogLevel level, std::string_view, std::string_view line) {
        if (level != sorvano::LogLevel::info) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
