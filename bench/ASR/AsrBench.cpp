// Speed of the on-device recognition pieces: the Silero VAD step through the bridge against the
// same step made directly on ONNX Runtime, log-mel features against real time, and the share of the
// token-and-duration decode spent outside the model runs.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ASR/OnnxSessions.hpp"
#include "ASR/ParakeetEngine.hpp"
#include "ASR/TDTDecoder.hpp"
#include "Audio/LogMelFeatureExtractor.hpp"
#include "OnnxBridge/src/onnx_bridge.h"
#include "onnxruntime_c_api.h"
#include "onnxruntime_session_options_config_keys.h"

using namespace sorvano;
namespace fs = std::filesystem;

namespace {

// Both Silero benchmarks load this one file, so their times differ only in the code path around
// the model run.
const std::string kSileroModel = std::string(SORVANO_BENCH_SHARE_DIR) + "/silero_vad_v5.onnx";

// The second resize trims the buffer to the frames libsndfile actually read, so a short read
// leaves no zero tail behind the speech.
std::vector<float> readSpeech() {
    const char* path = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    std::vector<float> samples;
    if (file != nullptr) {
        samples.resize(static_cast<size_t>(info.frames));
        samples.resize(static_cast<size_t>(sf_readf_float(file, samples.data(), info.frames)));
        sf_close(file);
    }
    // A missing or short file (under 80,000 samples, 5 s at 16 kHz) is replaced by 112,000 samples
    // (7 s): a sine of amplitude 0.2 plus noise below 0.01.
    if (samples.size() < 16000 * 5) {  // without the speech package: a noisy tone
        samples.resize(16000 * 7);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.2f * static_cast<float>(std::sin(i * 0.07)) + 0.01f * static_cast<float>(rand() % 100) / 100.0f;
    }
    return samples;
}

// Held in a function-local static, so the recording is read once per process and every benchmark
// steps over the same samples.
const std::vector<float>& speech() {
    static const std::vector<float> samples = readSpeech();
    return samples;
}

// The tiny decoder models of the test fixtures, generated once.
const fs::path& generatedModels() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's own buffer.
    // A failed directory or script throws out of the first benchmark that asks for the models.
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "sorvano-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::string command = std::string("/usr/bin/python3 ") + SORVANO_BENCH_SOURCE_DIR +
                              "/tests/fixtures/make_onnx_models.py " + tmpl;
        if (std::system(command.c_str()) != 0) throw std::runtime_error("model generation failed");
        return fs::path(tmpl);
    }();
    return dir;
}

// Each iteration feeds one 512-sample frame and wraps back to frame 0 after the last whole frame;
// samples after it are never used.
void BM_SileroStepThroughBridge(benchmark::State& state) {
    OnnxVADSession session(kSileroModel);
    const auto& samples = speech();
    // readSpeech guarantees at least 80,000 samples, so there are at least 156 frames and the
    // modulo below never divides by zero.
    const size_t frames = samples.size() / 512;
    size_t frame = 0;
    std::vector<float> chunk(512);
    for (auto _ : state) {
        std::copy_n(samples.begin() + static_cast<long>(frame * 512), 512, chunk.begin());
        benchmark::DoNotOptimize(session.speechProbability(chunk));
        frame = (frame + 1) % frames;
    }
}
BENCHMARK(BM_SileroStepThroughBridge)->Unit(benchmark::kMicrosecond);

// The same step written straight against the runtime, with the options the bridge uses.
void BM_SileroStepDirect(benchmark::State& state) {
    const OrtApi* ort = OrtGetApiBase()->GetApi(23);
    // Copies the message into a std::string before releasing the status, then throws it, so every
    // failed runtime call ends the benchmark with the runtime's own text.
    auto check = [&](OrtStatus* status) {
        if (status != nullptr) {
            std::string message = ort->GetErrorMessage(status);
            ort->ReleaseStatus(status);
            throw std::runtime_error(message);
        }
    };
    OrtEnv* env = nullptr;
    check(ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env));
    OrtSessionOptions* options = nullptr;
    check(ort->CreateSessionOptions(&options));
    check(ort->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
    check(ort->SetIntraOpNumThreads(options, 1));
    check(ort->SetInterOpNumThreads(options, 1));
    check(ort->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
    // A value of "0" keeps the runtime's worker threads from spinning while they wait.
    check(ort->AddSessionConfigEntry(options, kOrtSessionOptionsConfigAllowIntraOpSpinning, "0"));
    OrtSession* session = nullptr;
    check(ort->CreateSession(env, kSileroModel.c_str(), options, &session));
    OrtMemoryInfo* memory = nullptr;
    check(ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));

    // The model input is 64 samples of context plus 512 new ones (576). The recurrent state is 2 ×
    // 1 × 128 = 256 floats, matching stateShape.
    std::vector<float> input(576, 0.0f), vadState(256, 0.0f);
    int64_t rate = 16000;
    const int64_t inputShape[] = {1, 576}, stateShape[] = {2, 1, 128};
    const char* inputNames[] = {"input", "state", "sr"};
    const char* outputNames[] = {"output", "stateN"};
    const auto& samples = speech();
    const size_t frames = samples.size() / 512;
    size_t frame = 0;
    for (auto _ : state) {
        // The last 64 samples of the previous input move to the front before the new frame
        // overwrites positions 64 onward; on the first step that context is zeros.
        std::copy(input.end() - 64, input.end(), input.begin());
        std::copy_n(samples.begin() + static_cast<long>(frame * 512), 512, input.begin() + 64);
        OrtValue* inputs[3] = {};
        // These tensors wrap the vectors' memory without copying it; the sizes are in bytes, e.g.
        // 576 floats × 4 = 2304.
        check(ort->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * 4, inputShape, 2,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
        check(ort->CreateTensorWithDataAsOrtValue(memory, vadState.data(), vadState.size() * 4, stateShape, 3,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
        // The sample rate goes in as a scalar: no shape and zero dimensions.
        check(ort->CreateTensorWithDataAsOrtValue(memory, &rate, sizeof rate, nullptr, 0,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]));
        OrtValue* outputs[2] = {};
        check(ort->Run(session, nullptr, inputNames, inputs, 3, outputNames, 2, outputs));
        // Releasing the input values leaves their buffers alone; the vectors still own them.
        for (OrtValue* v : inputs) ort->ReleaseValue(v);
        float* probability = nullptr;
        float* newState = nullptr;
        check(ort->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&probability)));
        check(ort->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&newState)));
        benchmark::DoNotOptimize(*probability);
        // The new state is copied out before the outputs are released, because newState points
        // into the output tensor's memory.
        std::copy_n(newState, 256, vadState.begin());
        for (OrtValue* v : outputs) ort->ReleaseValue(v);
        frame = (frame + 1) % frames;
    }
    // Objects are released in the reverse of their creation order, the environment last.
    ort->ReleaseMemoryInfo(memory);
    ort->ReleaseSession(session);
    ort->ReleaseSessionOptions(options);
    ort->ReleaseEnv(env);
}
BENCHMARK(BM_SileroStepDirect)->Unit(benchmark::kMicrosecond);

// 160,000 samples is 10 s at 16 kHz. The speech is repeated until it is at least that long, then
// cut: the 7 s fallback gives two copies, 224,000 samples, trimmed to 160,000.
void BM_LogMelTenSeconds(benchmark::State& state) {
    AudioFeatureExtractor extractor(ParakeetEngine::standardFeatureConfiguration());
    std::vector<float> audio;
    while (audio.size() < 160000) audio.insert(audio.end(), speech().begin(), speech().end());
    audio.resize(160000);
    // The rate counter divides 10 s per iteration by the elapsed time. For example, 100 iterations
    // in 2 s report 500.
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extractFeatures(audio));
    // Seconds of audio per second of work.
    state.counters["x_realtime"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelTenSeconds)->Unit(benchmark::kMillisecond);

// Times every model run so that the rest of the decode can be told apart.
class TimedBackend final : public TDTDecoderBackend {
public:
    // modelSeconds is a reference into the caller's variable, so that variable must outlive the
    // backend; in BM_TDTDecodeLoop it is declared before the decoder and destroyed after it.
    explicit TimedBackend(const std::string& path, double& modelSeconds) : session_(path), modelSeconds_(modelSeconds) {}
    DecoderStepOutput runDecoderStep(const EncoderOutput& encoderOutput, int32_t targetToken,
                                     const std::vector<float>& state1, const std::vector<float>& state2,
                                     int64_t timeIndex) override {
        // Only the session call is timed; everything else the decoder does between calls falls
        // outside this sum.
        const auto start = std::chrono::steady_clock::now();
        DecoderStepOutput out = session_.runDecoderStep(encoderOutput, targetToken, state1, state2, timeIndex);
        modelSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return out;
    }

private:
    OnnxDecoderSession session_;
    double& modelSeconds_;
};

void BM_TDTDecodeLoop(benchmark::State& state) {
    // Argument 1 selects script_s1.onnx and any other value selects script_s2.onnx; two runs are
    // registered below, with 1 and 2.
    const std::string decoderModel = state.range(0) == 1 ? "script_s1.onnx" : "script_s2.onnx";
    double modelSeconds = 0;
    TDTDecoder decoder(std::make_unique<TimedBackend>((generatedModels() / decoderModel).string(), modelSeconds),
                       SentencePieceLikeTokenizer::fromFile((generatedModels() / "vocabulary.json").string()));
    const int64_t frames = 125;  // 10 s of audio after eightfold subsampling
    // 1024 features × 125 frames gives 128,000 encoder values, all 0.1, so every round decodes
    // identical input.
    EncoderOutput encoded{std::vector<float>(static_cast<size_t>(1024 * frames), 0.1f), frames, 1024};
    // The whole decode is timed with the same steady clock as the model runs, so the two sums can
    // be subtracted.
    double totalSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decoder.decode(encoded));
        totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Computed once after all rounds. For example, 2.0 s of decoding with 1.5 s inside the model
    // gives 25%.
    state.counters["loop_overhead_pct"] = 100.0 * (totalSeconds - modelSeconds) / totalSeconds;
    state.SetLabel(decoderModel);
}
BENCHMARK(BM_TDTDecodeLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
