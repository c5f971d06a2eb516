// What the pipeline costs on top of the engines: per 32 ms frame with a trivial scorer and engine,
// the whole replay of a minute of audio, the capture conversion (48 kHz stereo to 16 kHz mono) and
// taking frames from the sample buffer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "Audio/AudioBuffer.hpp"
#include "Audio/AudioCaptureService.hpp"
#include "Audio/AudioFormat.hpp"
#include "Audio/Resampler.hpp"
#include "Pipeline/DictationPipeline.hpp"
#include "Shared/Logger.hpp"

using namespace sorvano;

namespace {

constexpr double rate = 16000;
constexpr size_t frameSamples = 512;

// Speech whenever the frame's first sample is loud: the pattern decides, scoring costs nothing.
class TrivialScorer final : public VADScoring {
public:
    float speechProbability(const SampleArray& chunk) override { return chunk.empty() ? 0 : std::fabs(chunk[0]); }
    void reset() override {}
};

class TrivialEngine final : public ASRTranscribing, public ASRStreamingTranscribing {
public:
    TranscriptionResult transcribe(const SampleArray& audio) override {
        return TranscriptionResult{std::to_string(audio.size()), {}, true, 0};
    }
    PartialResult transcribeChunk(const SampleArray&, const StreamingContext& context) override {
        return PartialResult{"w" + std::to_string(context.chunkIndex), false, 0, 0, 0, 0};
    }
};

// Speech for 3 s, then 1 s of quiet, over and over: a burst every 4 s.
SampleArray dictationLikeAudio(double seconds) {
    SampleArray samples(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::fmod(double(i) / rate, 4.0) < 3.0 ? 0.8f : 0.0f;
    return samples;
}

struct PipelineRig {
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<DictationPipeline> pipeline;
    size_t results = 0;

    explicit PipelineRig(bool streaming) {
        pipeline = DictationPipeline::create(std::make_shared<AudioCaptureService>(512, executor),
                                             std::make_shared<VADProcessor>(std::make_unique<TrivialScorer>(), 0.5f),
                                             std::make_shared<SpeechSegmenter>(), std::make_shared<TrivialEngine>(),
                                             nullptr, StreamingConfig(0.32, 2.0, 0, rate, 20, streaming), executor);
        pipeline->onFinalResult = [this](const TranscriptionResult&) { ++results; };
    }
    void finish() {
        pipeline->stop();
        while (pipeline->state() != PipelineState::idle) {
            executor->pump();
            std::this_thread::yield();
        }
        executor->pump();
    }
};

class QuietLog {
public:
    QuietLog() : previous_(Log::setSink([](LogLevel, std::string_view, std::string_view) {})) {}
    ~QuietLog() { Log::setSink(previous_); }

private:
    Log::Sink previous_;
};

void PipelineFrame(benchmark::State& state) {
    QuietLog quiet;
    const bool streaming = state.range(0) != 0;
    const SampleArray audio = dictationLikeAudio(60);
    PipelineRig rig(streaming);
    size_t offset = 0;
    double t = 0;
    for (auto _ : state) {
        if (offset + frameSamples > audio.size()) offset = 0;
        rig.pipeline->processFixtureChunk(
            AudioChunk{SampleArray(audio.begin() + offset, audio.begin() + offset + frameSamples), rate, t});
        offset += frameSamples;
        t += 0.032;
        // The main thread's share: running the callbacks the frame posted.
        rig.executor->pump();
    }
    rig.finish();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(streaming ? "streaming" : "batch");
}
BENCHMARK(PipelineFrame)->Arg(0)->Arg(1);

// A minute of audio replayed frame by frame, stop final included: the replay tool's job.
void ReplayOneMinute(benchmark::State& state) {
    QuietLog quiet;
    const SampleArray audio = dictationLikeAudio(60);
    for (auto _ : state) {
        PipelineRig rig(state.range(0) != 0);
        for (size_t i = 0; i + frameSamples <= audio.size(); i += frameSamples) {
            rig.pipeline->processFixtureChunk(
                AudioChunk{SampleArray(audio.begin() + i, audio.begin() + i + frameSamples), rate, double(i) / rate});
            rig.executor->pump();
        }
        rig.finish();
        benchmark::DoNotOptimize(rig.results);
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ReplayOneMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One 1024-frame capture buffer of 48 kHz interleaved stereo float to 16 kHz mono, as the capture
// queue does it: loudest channel, then the resampler.
void CaptureConversion48kStereo(benchmark::State& state) {
    const size_t frames = 1024;
    std::vector<float> interleaved(frames * 2);
    CapturedAudioBuffer buffer;
    buffer.format = AudioFormat{48000, 2, AudioSampleFormat::float32, true};
    buffer.frameLength = frames;
    auto resampler = Resampler::make(48000, rate);
    SampleArray out;
    size_t phase = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < frames; ++i, ++phase) {
            const float s = float(std::sin(2 * M_PI * 440 * double(phase) / 48000));
            interleaved[2 * i] = 0.1f * s;
            interleaved[2 * i + 1] = 0.5f * s;
        }
        buffer.channelData.assign(1, std::vector<std::byte>(interleaved.size() * sizeof(float)));
        std::memcpy(buffer.channelData[0].data(), interleaved.data(), buffer.channelData[0].size());
        out.clear();
        state.ResumeTiming();
        const SampleArray mono = monoSamples(buffer);
        resampler->process(mono.data(), mono.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds of audio converted per second of work.
    state.counters["x_realtime"] =
        benchmark::Counter(double(frames) / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(CaptureConversion48kStereo);

// Taking one frame from a buffer that holds `range(0)` samples, refilled as it runs low.
void AudioBufferPop(benchmark::State& state) {
    const int64_t depth = state.range(0);
    AudioBuffer buffer(depth * 2);
    const SampleArray refill(static_cast<size_t>(depth), 0.25f);
    buffer.append(refill);
    for (auto _ : state) {
        if (buffer.count() < int64_t(frameSamples)) buffer.append(refill);
        auto frame = buffer.popFirst(frameSamples);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AudioBufferPop)->Arg(1024)->Arg(16000)->Arg(16000 * 60);

}  // namespace

BENCHMARK_MAIN();
