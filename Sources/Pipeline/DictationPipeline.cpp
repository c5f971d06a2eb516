#include "Pipeline/DictationPipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "Pipeline/StreamingTranscriber.hpp"
#include "Pipeline/TextMeasures.hpp"
#include "Shared/StringFormat.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Logger.hpp"
#include "Shared/ReportableError.hpp"

namespace sorvano {
namespace {

constexpr double stopSampleRate = 16000;

void logPipeline(const std::string& line) { Log::info("Pipeline", line); }

/// The user's words reach the log only while debug logging is on.
std::string quoted(const std::string& text) { return "'" + Log::userText(text) + "'"; }

std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool isBlank(const std::string& text) { return trimWhitespace(text).empty(); }

}  // namespace

std::shared_ptr<DictationPipeline> DictationPipeline::create(std::shared_ptr<AudioCaptureService> captureService,
                                                             std::shared_ptr<VADProcessor> vadProcessor,
                                                             std::shared_ptr<SpeechSegmenter> segmenter,
                                                             std::shared_ptr<ASRTranscribing> asrEngine,
                                                             std::shared_ptr<StreamingProvider> streamingProvider,
                                                             StreamingConfig streamingConfig,
                                                             std::shared_ptr<MainThreadExecutor> mainExecutor,
                                                             const Clock& clock) {
    std::shared_ptr<DictationPipeline> pipeline(
        new DictationPipeline(std::move(captureService), std::move(vadProcessor), std::move(segmenter),
                              std::move(asrEngine), streamingConfig, std::move(mainExecutor), clock));
    pipeline->installHandlers(std::move(streamingProvider));
    return pipeline;
}

DictationPipeline::DictationPipeline(std::shared_ptr<AudioCaptureService> captureService,
                                     std::shared_ptr<VADProcessor> vadProcessor,
                                     std::shared_ptr<SpeechSegmenter> segmenter,
                                     std::shared_ptr<ASRTranscribing> asrEngine, StreamingConfig streamingConfig,
                                     std::shared_ptr<MainThreadExecutor> mainExecutor, const Clock& clock)
    : captureService_(std::move(captureService)),
      vadProcessor_(std::move(vadProcessor)),
      segmenter_(std::move(segmenter)),
      asrEngine_(std::move(asrEngine)),
      streamingConfig_(streamingConfig),
      mainExecutor_(std::move(mainExecutor)),
      clock_(clock),
      inferenceQueue_(std::make_unique<SerialQueue>(inferenceQueueLabel)) {}

DictationPipeline::~DictationPipeline() { inferenceQueue_.reset(); }

void DictationPipeline::installHandlers(std::shared_ptr<StreamingProvider> givenProvider) {
    if (streamingConfig_.enabled) {
        if (givenProvider) {
            streamingTranscriber_ = std::move(givenProvider);
        } else if (auto chunkEngine = std::dynamic_pointer_cast<ASRStreamingTranscribing>(asrEngine_)) {
            streamingTranscriber_ = StreamingTranscriber::create(chunkEngine, streamingConfig_,
                                                                 StreamingTranscriber::defaultQueueLabel);
        }
    }

    std::weak_ptr<DictationPipeline> weak = weak_from_this();
    captureService_->setOnAudioChunk([weak](const AudioChunk& chunk) {
        if (auto self = weak.lock()) self->handle(chunk);
    });
    if (!streamingTranscriber_) return;
    streamingTranscriber_->onUpdate = [weak](const StreamingUpdate& update) {
        auto self = weak.lock();
        if (!self || !self->isRunningNow()) return;
        self->post([update](DictationPipeline& p) {
            if (p.onPartialResult) p.onPartialResult(update);
        });
    };
    streamingTranscriber_->onError = [weak](std::exception_ptr error) {
        if (auto self = weak.lock()) self->notifyError(error);
    };
    streamingTranscriber_->onFallbackTriggered = [weak] {
        if (auto self = weak.lock()) {
            self->post([](DictationPipeline& p) {
                if (p.onStreamingFallback) p.onStreamingFallback();
            });
        }
    };
    streamingTranscriber_->onSpanComplete = [weak](const std::string& name, double durationMs, const SpanTags& tags) {
        if (auto self = weak.lock()) {
            self->post([name, durationMs, tags](DictationPipeline& p) {
                if (p.onSpanComplete) p.onSpanComplete(name, durationMs, tags);
            });
        }
    };
}

// MARK: notifications

void DictationPipeline::post(std::function<void(DictationPipeline&)> notification) {
    mainExecutor_->post([weak = weak_from_this(), notification = std::move(notification)] {
        if (auto self = weak.lock()) notification(*self);
    });
}

void DictationPipeline::notifyState(PipelineState state) {
    post([state](DictationPipeline& p) {
        if (p.onStateChange) p.onStateChange(state);
    });
}

void DictationPipeline::notifyFinal(TranscriptionResult result) {
    post([result = std::move(result)](DictationPipeline& p) {
        if (p.onFinalResult) p.onFinalResult(result);
    });
}

void DictationPipeline::notifyError(std::exception_ptr error) {
    post([error](DictationPipeline& p) {
        if (p.onError) p.onError(error);
    });
}

std::function<void()> DictationPipeline::weakJob(std::function<void(DictationPipeline&)> job) {
    return [weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    };
}

// MARK: locked accessors

PipelineState DictationPipeline::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool DictationPipeline::isRunningNow() const {
    std::lock_guard guard(lock_);
    return isRunning_;
}

std::optional<uint64_t> DictationPipeline::currentGenerationIfRunning() const {
    std::lock_guard guard(lock_);
    if (!isRunning_) return std::nullopt;
    return runGeneration_;
}

bool DictationPipeline::isCurrentGeneration(uint64_t generation) const {
    std::lock_guard guard(lock_);
    return isRunning_ && runGeneration_ == generation;
}

bool DictationPipeline::setStateIfCurrent(PipelineState state, uint64_t generation) {
    {
        std::lock_guard guard(lock_);
        if (!isRunning_ || runGeneration_ != generation) return false;
        state_ = state;
    }
    notifyState(state);
    return true;
}

void DictationPipeline::resetVADInputBuffer() {
    vadInputBuffer_.reset();
    vadInputTimestamp_.reset();
    lastKnownSpeechActive_ = false;
}

bool DictationPipeline::canFallbackToFullAudio(const SampleArray& fullCapture) const {
    // Once a segment of this run went to recognition, the whole capture would repeat its text.
    if (segmentsHandedOut_ > 0) return false;
    const int64_t minimum = std::max<int64_t>(vadFrameSamples, captureService_->chunkSize());
    return static_cast<int64_t>(fullCapture.size()) >= minimum;
}

// MARK: runs

void DictationPipeline::resetForRun() {
    vadProcessor_->reset();
    segmenter_->reset();
    if (streamingTranscriber_) streamingTranscriber_->reset();
    resetVADInputBuffer();
    segmentsHandedOut_ = 0;
    stretchWasCut_ = false;
    speechSinceLastBurst_ = false;
    vadFailureReported_ = false;
}

void DictationPipeline::start() {
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (state_ != PipelineState::idle) return;
        generation = ++runGeneration_;
        isRunning_ = true;
        state_ = PipelineState::capturing;
    }
    notifyState(PipelineState::capturing);
    resetForRun();
    // The device opens on the capture queue: the press is not held for the sound server's answers.
    captureService_->startCaptureInBackground([weak = weak_from_this(), generation](std::exception_ptr error) {
        if (auto self = weak.lock()) self->captureStartFailed(generation, error);
    });
}

void DictationPipeline::captureStartFailed(uint64_t generation, std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        if (runGeneration_ != generation || !isRunning_) return;
        isRunning_ = false;
        state_ = PipelineState::idle;
    }
    notifyState(PipelineState::idle);
    notifyError(error);
    post([generation, error](DictationPipeline& p) {
        // A later run has begun since: this failure is not its own.
        {
            std::lock_guard guard(p.lock_);
            if (p.runGeneration_ != generation) return;
        }
        if (p.onCaptureStartFailure) p.onCaptureStartFailure(error);
    });
}

void DictationPipeline::ensureFixtureRun() {
    {
        std::lock_guard guard(lock_);
        if (isRunning_) return;
        ++runGeneration_;
        isRunning_ = true;
        state_ = PipelineState::capturing;
    }
    resetForRun();
    notifyState(PipelineState::capturing);
}

void DictationPipeline::processFixtureChunk(const AudioChunk& chunk) {
    ensureFixtureRun();
    handle(chunk);
}

void DictationPipeline::handle(const AudioChunk& chunk) {
    const auto generation = currentGenerationIfRunning();
    if (!generation) return;
    if (!vadInputTimestamp_) vadInputTimestamp_ = chunk.timestamp;
    vadInputBuffer_.append(chunk.samples);
    while (auto samples = vadInputBuffer_.popFirst(vadFrameSamples)) {
        const AudioChunk frame{std::move(*samples), chunk.sampleRate, vadInputTimestamp_.value_or(chunk.timestamp)};
        processVADFrame(frame, *generation);
        if (vadInputBuffer_.count() == 0) {
            vadInputTimestamp_.reset();
        } else {
            vadInputTimestamp_ = frame.timestamp + double(vadFrameSamples) / chunk.sampleRate;
        }
    }
}

void DictationPipeline::processVADFrame(const AudioChunk& frame, uint64_t generation) {
    {
        std::lock_guard guard(lock_);
        ++chunkCount_;
    }
    const bool speech = vadProcessor_->process(frame.samples);
    if (auto failure = vadProcessor_->scorer().lastFailure(); failure && !vadFailureReported_) {
        // A scorer that cannot score hears only silence: said once per run, not once per frame.
        vadFailureReported_ = true;
        Log::error("Pipeline", "voice activity detection failed: " + *failure);
        notifyError(std::make_exception_ptr(
            ReportableError("VADError", "scoringFailed", "Voice activity detection failed: " + *failure)));
    }
    lastKnownSpeechActive_ = speech;
    if (speech) speechSinceLastBurst_ = true;
    // The provider sees a speech end before the segment's work is queued behind its jobs.
    if (streamingTranscriber_) streamingTranscriber_->feed(frame.samples, speech);

    int64_t frames = 0;
    int64_t speechFrames = 0;
    {
        std::lock_guard guard(lock_);
        if (speech) ++speechChunkCount_;
        frames = chunkCount_;
        speechFrames = speechChunkCount_;
    }
    if (frames % 50 == 0) {
        logPipeline(formatString("chunks=%lld speech=%lld samples_per_chunk=%lld", (long long)frames,
                           (long long)speechFrames, (long long)frame.samples.size()));
    }
    setStateIfCurrent(speech ? PipelineState::speechDetected : PipelineState::capturing, generation);

    auto segment = segmenter_->process(frame, speech);
    if (!segment) return;
    ++segmentsHandedOut_;
    Burst burst{std::move(*segment), generation, !speech && !stretchWasCut_, clock_.monotonic()};
    if (speech) {
        stretchWasCut_ = true;  // a forced cut: the stretch goes on
    } else {
        stretchWasCut_ = false;
        speechSinceLastBurst_ = false;
    }
    if (!setStateIfCurrent(PipelineState::transcribing, generation)) return;
    {
        std::lock_guard guard(lock_);
        ++burstsInFlight_;
    }
    if (streamingTranscriber_) {
        streamingTranscriber_->afterPendingInference(
            weakJob([burst = std::move(burst)](DictationPipeline& p) { p.runStreamingBurst(burst); }));
    } else {
        inferenceQueue_->async(weakJob([burst = std::move(burst)](DictationPipeline& p) { p.runBatchBurst(burst); }));
    }
}

// MARK: bursts

TranscriptionResult DictationPipeline::batchTranscribe(const SampleArray& audio) {
    Stopwatch stopwatch;
    TranscriptionResult engineResult = asrEngine_->transcribe(audio);
    const double durationMs = stopwatch.elapsedMs();
    post([durationMs, samples = audio.size(), length = characterCount(engineResult.text)](DictationPipeline& p) {
        if (!p.onSpanComplete) return;
        p.onSpanComplete("asr.batchTranscribe", durationMs,
                         SpanTags{{"audioSamples", std::to_string(samples)}, {"textLength", std::to_string(length)}});
    });
    return TranscriptionResult{std::move(engineResult.text), std::move(engineResult.timestamps), true, durationMs};
}

void DictationPipeline::finishBurst() {
    std::lock_guard guard(lock_);
    --burstsInFlight_;
}

void DictationPipeline::runStreamingBurst(const Burst& burst) {
    if (!isCurrentGeneration(burst.generation)) {
        finishBurst();
        return;
    }
    // Only a segment that is exactly one utterance can take that utterance's transcript.
    std::optional<std::string> transcript;
    if (burst.wholeUtterance) transcript = streamingTranscriber_->completedTranscript();
    if (transcript && !isBlank(*transcript) && !shouldPreferBatchForStreamingText(*transcript)) {
        logPipeline("Mid-speech streaming result: " + quoted(*transcript));
        // The time the history shows for it: its recognition ran alongside the speech, and what was
        // left of it once the speech ended took until now.
        notifyFinal(TranscriptionResult{*transcript, {}, true, (clock_.monotonic() - burst.cutAt) * 1000.0});
    } else {
        const bool qualityOverride = transcript && !isBlank(*transcript);
        try {
            TranscriptionResult result = batchTranscribe(burst.segment.samples);
            if (qualityOverride) {
                logPipeline("Mid-speech batch quality-override result: " + quoted(result.text) +
                            formatString(" (%.0fms)", result.latencyMs));
            }
            if (isCurrentGeneration(burst.generation)) notifyFinal(std::move(result));
        } catch (...) {
            if (isCurrentGeneration(burst.generation)) notifyError(std::current_exception());
        }
    }
    setStateIfCurrent(PipelineState::capturing, burst.generation);
    finishBurst();
}

void DictationPipeline::runBatchBurst(const Burst& burst) {
    if (!isCurrentGeneration(burst.generation)) {
        finishBurst();
        return;
    }
    try {
        TranscriptionResult result = batchTranscribe(burst.segment.samples);
        if (isCurrentGeneration(burst.generation)) notifyFinal(std::move(result));
    } catch (...) {
        if (isCurrentGeneration(burst.generation)) notifyError(std::current_exception());
    }
    setStateIfCurrent(PipelineState::capturing, burst.generation);
    finishBurst();
}

// MARK: stopping

SampleArray DictationPipeline::stop() {
    if (state() == PipelineState::idle) {
        logPipeline("stop() called while idle, ignoring");
        return {};
    }
    SampleArray fullCapture = captureService_->stopCapture();
    if (!isRunningNow()) {
        // The microphone failed to start: that already ended the run and said why.
        vadProcessor_->reset();
        resetVADInputBuffer();
        return {};
    }
    flushPendingVADRemainder(captureService_->targetFormat().sampleRate);
    if (streamingTranscriber_) streamingTranscriber_->finalizeCurrentUtterance();

    int64_t frames = 0;
    int64_t speechFrames = 0;
    std::optional<SpeechSegment> segment;
    {
        std::lock_guard guard(lock_);
        frames = std::exchange(chunkCount_, 0);
        speechFrames = std::exchange(speechChunkCount_, 0);
        segment = segmenter_->flush(stopSampleRate);
    }
    logPipeline(formatString("stop() called. chunks=%lld speech=%lld", (long long)frames, (long long)speechFrames));
    const bool fullAudioFallback = !segment && canFallbackToFullAudio(fullCapture);
    if (fullAudioFallback) {
        logPipeline(formatString("No segment flushed; using full-audio fallback (%zu samples)", fullCapture.size()));
    }
    if (segment) {
        logPipeline(formatString("Flushed segment with %zu samples (%.1fs)", segment->samples.size(),
                           double(segment->samples.size()) / segment->sampleRate));
    }

    auto enterTranscribing = [this] {
        {
            std::lock_guard guard(lock_);
            state_ = PipelineState::transcribing;
        }
        notifyState(PipelineState::transcribing);
    };

    if (streamingTranscriber_) {
        // The generation stays: bursts queued behind streaming work still deliver before this.
        enterTranscribing();
        // The provider's transcript can only stand in for speech that no burst has covered.
        const bool readTranscript = !segment && !fullAudioFallback && speechSinceLastBurst_;
        streamingTranscriber_->afterPendingInference(
            weakJob([segment, audio = fullAudioFallback ? fullCapture : SampleArray{}, readTranscript](
                        DictationPipeline& p) { p.runStreamingStop(segment, audio, readTranscript); }));
    } else if (segment) {
        enterTranscribing();
        inferenceQueue_->async([weak = weak_from_this(), segment = std::move(*segment)] {
            auto self = weak.lock();
            if (!self) {
                logPipeline("self was nil in inference block");
                return;
            }
            self->runSegmentStop(segment);
        });
    } else if ([this] {
                   std::lock_guard guard(lock_);
                   return state_ == PipelineState::transcribing || burstsInFlight_ > 0;
               }()) {
        logPipeline("No segment to flush, but transcription in flight \u2014 letting it finish");
        inferenceQueue_->async(weakJob([](DictationPipeline& p) { p.finishRun(); }));
    } else if (fullAudioFallback) {
        enterTranscribing();
        inferenceQueue_->async(weakJob([fullCapture](DictationPipeline& p) { p.runFullCaptureStop(fullCapture); }));
    } else {
        logPipeline("No segment to flush");
        {
            std::lock_guard guard(lock_);
            isRunning_ = false;
            state_ = PipelineState::idle;
            ++runGeneration_;
        }
        notifyState(PipelineState::idle);
    }

    vadProcessor_->reset();
    resetVADInputBuffer();
    return fullCapture;
}

void DictationPipeline::flushPendingVADRemainder(double sampleRate) {
    SampleArray rest = vadInputBuffer_.drain();
    const Instant timestamp = vadInputTimestamp_.value_or(clock_.now());
    vadInputTimestamp_.reset();
    if (rest.empty()) return;
    if (streamingTranscriber_) streamingTranscriber_->feed(rest, lastKnownSpeechActive_);
    // Open speech takes the tail along; the tail is not scored.
    (void)segmenter_->process(AudioChunk{std::move(rest), sampleRate, timestamp}, lastKnownSpeechActive_);
}

void DictationPipeline::recogniseStopFinal(const SampleArray& audio, const char* resultLine, const char* errorLine) {
    try {
        TranscriptionResult result = batchTranscribe(audio);
        logPipeline(resultLine + quoted(result.text) + formatString(" (%.0fms)", result.latencyMs));
        notifyFinal(std::move(result));
    } catch (...) {
        logPipeline(errorLine + describeError(std::current_exception()));
        notifyError(std::current_exception());
    }
}

void DictationPipeline::runStreamingStop(const std::optional<SpeechSegment>& segment, const SampleArray& fallbackAudio,
                                         bool readTranscript) {
    if (segment) {
        logPipeline(formatString("Stop final uses batch transcription (%zu samples)", segment->samples.size()));
        recogniseStopFinal(segment->samples, "Stop batch result: ", "Stop batch transcription error: ");
    } else if (!fallbackAudio.empty()) {
        logPipeline(formatString("Stop final uses full-audio batch fallback (%zu samples)", fallbackAudio.size()));
        recogniseStopFinal(fallbackAudio, "Stop full-audio batch result: ", "Stop full-audio batch error: ");
    } else {
        std::optional<std::string> transcript;
        if (readTranscript) transcript = streamingTranscriber_->completedTranscript();
        if (transcript && !isBlank(*transcript)) {
            logPipeline("No batch audio available on stop; using streaming fallback result");
            notifyFinal(TranscriptionResult{*transcript, {}, true, 0});
        } else {
            logPipeline("No final result available on stop");
        }
    }
    finishRun();
}

void DictationPipeline::runSegmentStop(const SpeechSegment& segment) {
    logPipeline(formatString("Starting transcription of %zu samples...", segment.samples.size()));
    recogniseStopFinal(segment.samples, "Transcription result: ", "Transcription error: ");
    finishRun();
}

void DictationPipeline::runFullCaptureStop(const SampleArray& fullCapture) {
    logPipeline(formatString("Transcribing full-capture fallback of %zu samples...", fullCapture.size()));
    recogniseStopFinal(fullCapture, "Full-capture fallback result: ", "Full-capture fallback error: ");
    finishRun();
}

void DictationPipeline::finishRun() {
    {
        std::lock_guard guard(lock_);
        isRunning_ = false;
        state_ = PipelineState::idle;
    }
    notifyState(PipelineState::idle);
}

// MARK: streaming text quality

bool DictationPipeline::shouldPreferBatchForStreamingText(const std::string& text) {
    const auto tokens = normalizedTokens(text);
    if (tokens.size() < 12) return false;
    const std::set<std::string> distinct(tokens.begin(), tokens.end());
    if (double(distinct.size()) / double(tokens.size()) < 0.6) return true;
    return hasRepeatedNGram(tokens, 4) || hasRepeatedNGram(tokens, 3);
}

bool DictationPipeline::hasRepeatedNGram(const std::vector<std::string>& tokens, int64_t n) {
    if (n < 1 || static_cast<int64_t>(tokens.size()) < 2 * n) return false;
    std::map<std::string, int64_t> firstSeen;
    const int64_t count = static_cast<int64_t>(tokens.size());
    for (int64_t i = 0; i + n <= count; ++i) {
        std::string gram = tokens[i];
        for (int64_t k = 1; k < n; ++k) gram.append(" ").append(tokens[i + k]);
        auto [it, inserted] = firstSeen.emplace(std::move(gram), i);
        if (!inserted && i - it->second >= n) return true;
    }
    return false;
}

}  // namespace sorvano
