/*
 * Turns captured audio into transcription results. Chunks are regrouped into fixed-size voice
 * activity frames and scored for speech. A segmenter cuts the frames into bursts, and each burst
 * is queued for recognition, either on a serial inference queue or behind the streaming provider's
 * pending work. Runs carry a generation number, so late start, chunk, loss and stop callbacks from
 * an earlier run are told apart from the current one. Counters guarded by lock_ (capturing flag,
 * pending recognitions, generation) derive the published state, and every change is posted to the
 * main executor with a sequence number. Callbacks and queued jobs hold only weak references.
 */
#include "Pipeline/DictationPipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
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

// Used to turn a stored sample count into seconds and when flushing the segmenter: 24000 samples
// read as 1.5 s.
constexpr double stopSampleRate = 16000;

void logPipeline(const std::string& line) { Log::info("Pipeline", line); }

/// The user's words reach the log only while debug logging is on.
std::string quoted(const std::string& text) { return "'" + Log::userText(text) + "'"; }

// Rethrows the captured exception only to read its message; anything not derived from
// std::exception yields the fixed text.
std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Text of only whitespace counts as blank, so an all-space transcript is never delivered as a
// final.
bool isBlank(const std::string& text) { return trimWhitespace(text).empty(); }

// With 24000 samples and fate "dropped", the line ends "a recording of 1.5 s, dropped".
std::string unrecognisedLine(size_t samples, const char* fate) {
    return formatString("Not recognised as the pipeline closes: a recording of %.1f s, %s",
                        double(samples) / stopSampleRate, fate);
}

}  // namespace

// Built through a shared_ptr before handlers are installed, because installHandlers uses
// weak_from_this, which is empty until a shared_ptr owns the object.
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

// A given provider wins. Otherwise a streaming transcriber is built only when the engine also
// implements chunked streaming. With streaming disabled, neither happens and every burst goes to
// batch recognition.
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
    // Chunks are handled on the capture service's calling thread, with no hop to another thread.
    captureService_->setOnAudioChunk([weak](const AudioChunk& chunk) {
        if (auto self = weak.lock()) self->handle(chunk);
    });
    captureService_->setOnCaptureLost([weak](std::exception_ptr error) {
        // Loss is routed through onCaptureQueue, so a last reference to the pipeline drops on the
        // main thread.
        onCaptureQueue(weak, [&](DictationPipeline& p) { p.captureLost(error); });
    });
    // Without a provider there are no streaming callbacks to wire.
    if (!streamingTranscriber_) return;
    streamingTranscriber_->onUpdate = [weak](const StreamingUpdate& update) {
        auto self = weak.lock();
        // Partial results are dropped once nothing is capturing or recognising, so a late update
        // cannot show text after the pipeline went idle.
        if (!self || !self->hasWorkUnderWay()) return;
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
    // The notification runs on the main executor and is skipped if the pipeline is destroyed
    // before it runs.
    mainExecutor_->post([weak = weak_from_this(), notification = std::move(notification)] {
        if (auto self = weak.lock()) notification(*self);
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

// The queue holds only a weak reference; a job that runs after the pipeline is gone does nothing.
std::function<void()> DictationPipeline::weakJob(std::function<void(DictationPipeline&)> job) {
    return [weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    };
}

// MARK: state

PipelineState DictationPipeline::derivedStateLocked() const {
    // Caller holds lock_. While capturing, the finer capture state wins. Otherwise any pending
    // recognition reads as transcribing, including an ended run whose last audio is not yet handed
    // over.
    if (isCapturing_) return captureState_;
    return recognitionPending_ > 0 ? PipelineState::transcribing : PipelineState::idle;
}

// The change runs under lock_; returning false leaves state, sequence and waiters untouched.
// Waiters in close are woken only after the lock is released.
void DictationPipeline::changeState(const std::function<bool()>& change) {
    PipelineState state = PipelineState::idle;
    uint64_t sequence = 0;
    {
        std::lock_guard guard(lock_);
        if (!change()) return;
        state = state_ = derivedStateLocked();
        sequence = ++stateSequence_;
    }
    recognitionEnded_.notify_all();
    post([state, sequence](DictationPipeline& p) {
        // Capture, recognition and the caller's thread all report: a report overtaken by a later one
        // on its way to the main thread is stale.
        if (sequence <= p.deliveredStateSequence_) return;
        // If reports 7 and 6 arrive in that order, 6 is discarded since 6 <= 7; this counter is
        // touched only in posted main-thread work.
        p.deliveredStateSequence_ = sequence;
        if (p.onStateChange) p.onStateChange(state);
    });
}

PipelineState DictationPipeline::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool DictationPipeline::isCapturing() const {
    std::lock_guard guard(lock_);
    return isCapturing_;
}

bool DictationPipeline::hasWorkUnderWay() const {
    std::lock_guard guard(lock_);
    return isCapturing_ || recognitionPending_ > 0;
}

// Returns false and leaves state alone when the frame's run has stopped or a newer run has begun.
bool DictationPipeline::setStateIfCurrent(PipelineState state, uint64_t generation) {
    bool current = false;
    changeState([&] {
        current = isCapturing_ && runGeneration_ == generation;
        if (current) captureState_ = state;
        return current;
    });
    return current;
}

// Forgetting the last speech flag makes the next speech frame count as the start of a stretch.
void DictationPipeline::resetVADInputBuffer() {
    vadInputBuffer_.reset();
    vadInputTimestamp_.reset();
    lastKnownSpeechActive_ = false;
}

bool DictationPipeline::canFallbackToFullAudio(const SampleArray& fullCapture) const {
    // Once a segment of this run went to recognition, the whole capture would repeat its text.
    if (segmentsHandedOut_ > 0) return false;
    // The larger of the two sizes is the floor: a 1000-sample capture is refused whenever either
    // size exceeds 1000.
    const int64_t minimum = std::max<int64_t>(vadFrameSamples, captureService_->chunkSize());
    return static_cast<int64_t>(fullCapture.size()) >= minimum;
}

// MARK: runs

void DictationPipeline::resetForRun(bool previousRunRecognising) {
    // Clears every per-run VAD, segmenter and burst record. For device runs this runs on the
    // capture queue, after the previous run's finishCapture queued there.
    vadProcessor_->reset();
    segmenter_->reset();
    resetStreamingForRun(previousRunRecognising);
    resetVADInputBuffer();
    segmentsHandedOut_ = 0;
    stretchWasCut_ = false;
    speechSinceLastBurst_ = false;
    vadFailureReported_ = false;
}

// Both flags start true, so with no provider or no pending recognition feeding is on from the
// first frame.
void DictationPipeline::resetStreamingForRun(bool previousRunRecognising) {
    streamingFed_ = true;
    utteranceStreamed_ = true;
    if (!streamingTranscriber_) return;
    // With nothing pending, the provider resets at once.
    if (!previousRunRecognising) {
        streamingTranscriber_->reset();
        return;
    }
    // Otherwise the reset waits behind the provider's pending inference, so earlier bursts still
    // read the transcript they were cut from. Feeding stays off until the shared flag says the
    // reset has run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    streamingReset_ = done;
    streamingFed_ = false;
    utteranceStreamed_ = false;
    streamingTranscriber_->afterPendingInference(
        [provider = std::weak_ptr<StreamingProvider>(streamingTranscriber_), done] {
            if (auto p = provider.lock()) p->reset();
            done->store(true);
        });
}

void DictationPipeline::feedStreaming(const SampleArray& samples, bool speech) {
    if (!streamingTranscriber_) return;
    if (!streamingFed_) {
        // Taken up in a pause once the provider is reset, never in the middle of a stretch of speech:
        // a transcript missing the stretch's start must not stand for it.
        if (speech || !streamingReset_->load()) return;
        // From here on feeding stays on for the rest of the run.
        streamingFed_ = true;
    }
    streamingTranscriber_->feed(samples, speech);
}

// A start while capturing does nothing. The generation taken under the lock rides along in both
// capture callbacks, so a failure or readiness report can be matched to its run.
void DictationPipeline::start() {
    uint64_t generation = 0;
    bool previousRunRecognising = false;
    bool began = false;
    changeState([&] {
        if (isCapturing_) return false;
        generation = ++runGeneration_;
        isCapturing_ = true;
        captureState_ = PipelineState::capturing;
        previousRunRecognising = recognitionPending_ > 0;
        return began = true;
    });
    if (!began) return;
    // The device opens on the capture queue: the press is not held for the sound server's answers.
    // The run's voice activity state is reset in order with the last run's end, which may still be
    // on that queue.
    std::weak_ptr<DictationPipeline> weak = weak_from_this();
    captureService_->startCaptureInBackground(
        [weak, generation](std::exception_ptr error) {
            onCaptureQueue(weak, [&](DictationPipeline& p) { p.captureStartFailed(generation, error); });
        },
        [weak, generation, previousRunRecognising] {
            onCaptureQueue(weak, [&](DictationPipeline& p) {
                p.resetForRun(previousRunRecognising);
                // captureRun_ becomes this run only after the reset, so handle ignores chunks
                // until the run's state is clean.
                p.captureRun_ = generation;
            });
        });
}

void DictationPipeline::onCaptureQueue(const std::weak_ptr<DictationPipeline>& weak,
                                       const std::function<void(DictationPipeline&)>& job) {
    // Once the pipeline is gone the job is skipped.
    auto self = weak.lock();
    if (!self) return;
    job(*self);
    // Its owner may have let go meanwhile: the pipeline, and with it the capture service whose queue
    // runs this, goes on the main thread, not inside that queue.
    auto executor = self->mainExecutor_;
    // The empty task carries the strong reference; if it is the last one, the destructor runs on
    // the main thread.
    executor->post([self = std::move(self)] {});
}

void DictationPipeline::captureStartFailed(uint64_t generation, std::exception_ptr error) {
    // Chunks stop being accepted for this run; a newer run's captureRun_ is left as is.
    if (captureRun_ == generation) captureRun_ = 0;
    // Reported even when the release came first: the user learns why nothing was recorded.
    bool latest = false;
    changeState([&] {
        if (runGeneration_ != generation) return false;
        latest = true;
        // Changes state only if the run was still capturing; if a stop already ended it, latest is
        // still set and the error is reported.
        return std::exchange(isCapturing_, false);
    });
    if (!latest) return;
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

// Same bookkeeping as start but without a device: the reset and the run number apply at once on
// the calling thread, so the chunk fed next is accepted.
void DictationPipeline::ensureFixtureRun() {
    bool previousRunRecognising = false;
    bool began = false;
    changeState([&] {
        if (isCapturing_) return false;
        ++runGeneration_;
        isCapturing_ = true;
        captureState_ = PipelineState::capturing;
        previousRunRecognising = recognitionPending_ > 0;
        return began = true;
    });
    if (!began) return;
    resetForRun(previousRunRecognising);
    std::lock_guard guard(lock_);
    captureRun_ = runGeneration_;
}

void DictationPipeline::processFixtureChunk(const AudioChunk& chunk) {
    ensureFixtureRun();
    handle(chunk);
}

void DictationPipeline::handle(const AudioChunk& chunk) {
    // The run whose chunks these are: the capture queue may still be handing over the last ones of
    // a run that was stopped a moment ago.
    if (captureRun_ == 0) return;
    // Chunks of any length are regrouped into frames of vadFrameSamples; leftover samples wait in
    // the buffer for the next chunk.
    const auto generation = std::optional<uint64_t>(captureRun_);
    // An empty buffer takes its start time from the first chunk that lands in it.
    if (!vadInputTimestamp_) vadInputTimestamp_ = chunk.timestamp;
    vadInputBuffer_.append(chunk.samples);
    while (auto samples = vadInputBuffer_.popFirst(vadFrameSamples)) {
        const AudioChunk frame{std::move(*samples), chunk.sampleRate, vadInputTimestamp_.value_or(chunk.timestamp)};
        processVADFrame(frame, *generation);
        if (vadInputBuffer_.count() == 0) {
            vadInputTimestamp_.reset();
        } else {
            // The buffer's start moves by one frame's duration per frame popped: a 512-sample
            // frame at 16000 Hz moves it 0.032 s.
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
    // A stretch begins on a speech frame that follows a non-speech frame, or on the first speech
    // frame of a run.
    const bool stretchBegins = speech && !lastKnownSpeechActive_;
    lastKnownSpeechActive_ = speech;
    if (speech) speechSinceLastBurst_ = true;
    // The provider sees a speech end before the segment's work is queued behind its jobs.
    feedStreaming(frame.samples, speech);
    // A stretch counts as streamed whole only if feeding was on at its first frame; feeding cannot
    // resume mid-stretch, so such a stretch stays marked unstreamed.
    if (stretchBegins) utteranceStreamed_ = streamingFed_;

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
    // Each frame sets the capture state to speechDetected or back to capturing, unless the run is
    // no longer current.
    setStateIfCurrent(speech ? PipelineState::speechDetected : PipelineState::capturing, generation);

    auto segment = segmenter_->process(frame, speech);
    if (!segment) return;
    // Any segment handed out this run rules out the full-capture fallback at stop.
    ++segmentsHandedOut_;
    // A burst counts as a whole utterance only when it was cut at a pause, no forced cut came
    // earlier in the stretch, and the provider heard the stretch from its start.
    Burst burst{std::move(*segment), !speech && !stretchWasCut_ && utteranceStreamed_, clock_.monotonic()};
    if (speech) {
        stretchWasCut_ = true;  // a forced cut: the stretch goes on
    } else {
        stretchWasCut_ = false;
        speechSinceLastBurst_ = false;
    }
    // Recognised even when the run has been stopped since: the burst was spoken while recording.
    changeState([&] {
        // The count rises before the job is queued, so the state reads transcribing and close
        // waits for this burst.
        ++recognitionPending_;
        if (isCapturing_ && runGeneration_ == generation) captureState_ = PipelineState::transcribing;
        return true;
    });
    const size_t samples = burst.segment.samples.size();
    if (streamingTranscriber_) {
        enqueueRecognition(samples, generation,
                           [burst = std::move(burst)](DictationPipeline& p) { p.runStreamingBurst(burst); });
    } else {
        enqueueRecognition(samples, generation,
                           [burst = std::move(burst)](DictationPipeline& p) { p.runBatchBurst(burst); });
    }
}

// Each job gets an increasing id and a record of its sample count, which close uses to name
// recordings left unrecognised. The wrapped job marks itself begun, runs unless the pipeline is
// closed, and always counts itself finished, which also erases its record.
void DictationPipeline::enqueueRecognition(size_t samples, uint64_t generation,
                                           std::function<void(DictationPipeline&)> job) {
    uint64_t queued = 0;
    {
        std::lock_guard guard(lock_);
        queued = ++lastQueuedRecognition_;
        queuedRecognitions_[queued] = QueuedRecognition{samples};
    }
    auto unlessClosed = [generation, queued, job = std::move(job)](DictationPipeline& p) {
        {
            std::lock_guard guard(p.lock_);
            p.queuedRecognitions_[queued].begun = true;
        }
        if (p.closed_.load()) {
            p.nameUnrecognised("dropped");
        } else {
            job(p);
        }
        p.finishRecognition(generation, queued);
    };
    // One queue per pipeline: runs and their bursts are recognised, and delivered, in spoken order.
    if (streamingTranscriber_) {
        // Queued behind the provider's pending inference, so its work on the audio fed before this
        // burst has run when the job reads a transcript.
        streamingTranscriber_->afterPendingInference(weakJob(std::move(unlessClosed)));
    } else {
        inferenceQueue_->async(weakJob(std::move(unlessClosed)));
    }
}

void DictationPipeline::recognitionFailed(std::exception_ptr error) {
    // After close, an engine failure is taken as the stopped recognition: logged by size, not
    // reported.
    if (closed_.load()) {
        nameUnrecognised("stopped unfinished");
        return;
    }
    notifyError(error);
}

void DictationPipeline::nameUnrecognised(const char* fate) {
    size_t samples = 0;
    {
        std::lock_guard guard(lock_);
        // Jobs run one at a time: the recording begun is the one whose job runs now.
        const auto running = std::find_if(queuedRecognitions_.begin(), queuedRecognitions_.end(),
                                          [](const auto& queued) { return queued.second.begun; });
        // Each recording is logged at most once, and not at all after close has already named
        // every one.
        if (everyUnrecognisedNamed_ || running == queuedRecognitions_.end() || running->second.named) return;
        running->second.named = true;
        samples = running->second.samples;
    }
    logPipeline(unrecognisedLine(samples, fate));
}

// Called with lock_ held when close times out. Records whose job has begun were stopped mid-run;
// the rest never started.
void DictationPipeline::nameEveryUnrecognisedLocked() {
    everyUnrecognisedNamed_ = true;
    for (auto& [queued, recording] : queuedRecognitions_) {
        if (std::exchange(recording.named, true)) continue;
        logPipeline(unrecognisedLine(recording.samples,
                                     recording.begun ? "whose stopped recognition has not ended" : "dropped"));
    }
    // Runs ended whose last audio the capture queue has not handed over: the sound server does not answer.
    const auto notHandedOver = recognitionPending_ - static_cast<int64_t>(queuedRecognitions_.size());
    for (int64_t i = 0; i < notHandedOver; ++i)
        logPipeline("Not recognised as the pipeline closes: a recording the sound server has not handed over");
}

// Returns false if the deadline passes first. closed_ is set before the engine stops, so jobs
// starting later drop their audio and failures caused by the stop are logged instead of reported.
bool DictationPipeline::close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    closed_.store(true);
    asrEngine_->stopAllRecognition();
    {
        std::unique_lock guard(lock_);
        // Waits until all pending counts, including run ends, are released.
        if (!recognitionEnded_.wait_until(guard, deadline, [&] { return recognitionPending_ == 0; })) {
            nameEveryUnrecognisedLocked();
            return false;
        }
    }
    return waitForQueues(deadline);
}

bool DictationPipeline::waitForQueues(std::chrono::steady_clock::time_point deadline) {
    // A job's last act is to count itself finished; its hold on the pipeline goes just after.
    auto passed = [deadline](const std::function<void(std::function<void()>)>& queue) {
        auto reached = std::make_shared<std::promise<void>>();
        auto future = reached->get_future();
        // A marker job queued behind everything; once it runs, each earlier job on that queue has
        // returned.
        queue([reached] { reached->set_value(); });
        return future.wait_until(deadline) == std::future_status::ready;
    };
    // The inference queue is waited on first, then the provider's, both against the same deadline.
    if (!passed([this](std::function<void()> job) { inferenceQueue_->async(std::move(job)); })) return false;
    if (!streamingTranscriber_) return true;
    return passed([this](std::function<void()> job) { streamingTranscriber_->afterPendingInference(std::move(job)); });
}

// MARK: bursts

TranscriptionResult DictationPipeline::batchTranscribe(const SampleArray& audio) {
    // Exceptions from the engine propagate to the callers' catch blocks, and no span is posted for
    // them.
    Stopwatch stopwatch;
    TranscriptionResult engineResult = asrEngine_->transcribe(audio);
    const double durationMs = stopwatch.elapsedMs();
    post([durationMs, samples = audio.size(), length = characterCount(engineResult.text)](DictationPipeline& p) {
        if (!p.onSpanComplete) return;
        p.onSpanComplete("asr.batchTranscribe", durationMs,
                         SpanTags{{"audioSamples", std::to_string(samples)}, {"textLength", std::to_string(length)}});
    });
    // Returns the engine's text and timestamps with the flag set to true and the measured latency.
    return TranscriptionResult{std::move(engineResult.text), std::move(engineResult.timestamps), true, durationMs};
}

// The id is absent only when a run's end is released without a queued job.
void DictationPipeline::finishRecognition(uint64_t generation, std::optional<uint64_t> queued) {
    changeState([&] {
        --recognitionPending_;
        if (queued) queuedRecognitions_.erase(*queued);
        // Back to capturing only when the run that queued this is still the one capturing.
        if (isCapturing_ && runGeneration_ == generation) captureState_ = PipelineState::capturing;
        return true;
    });
}

void DictationPipeline::runStreamingBurst(const Burst& burst) {
    // Only a segment that is exactly one utterance can take that utterance's transcript.
    std::optional<std::string> transcript;
    if (burst.wholeUtterance) transcript = streamingTranscriber_->completedTranscript();
    // A blank transcript, or one that looks looped, falls back to batch recognition of the burst's
    // own audio.
    if (transcript && !isBlank(*transcript) && !shouldPreferBatchForStreamingText(*transcript)) {
        logPipeline("Mid-speech streaming result: " + quoted(*transcript));
        // The time the history shows for it: its recognition ran alongside the speech, and what was
        // left of it once the speech ended took until now.
        notifyFinal(TranscriptionResult{*transcript, {}, true, (clock_.monotonic() - burst.cutAt) * 1000.0});
    } else {
        // Set only when a non-blank transcript was rejected, so the batch result is logged as
        // replacing it.
        const bool qualityOverride = transcript && !isBlank(*transcript);
        try {
            TranscriptionResult result = batchTranscribe(burst.segment.samples);
            if (qualityOverride) {
                logPipeline("Mid-speech batch quality-override result: " + quoted(result.text) +
                            formatString(" (%.0fms)", result.latencyMs));
            }
            notifyFinal(std::move(result));
        } catch (...) {
            recognitionFailed(std::current_exception());
        }
    }
}

void DictationPipeline::runBatchBurst(const Burst& burst) {
    logPipeline(formatString("Starting transcription of a burst of %zu samples...", burst.segment.samples.size()));
    try {
        TranscriptionResult result = batchTranscribe(burst.segment.samples);
        notifyFinal(std::move(result));
    } catch (...) {
        recognitionFailed(std::current_exception());
    }
}

// MARK: stopping

void DictationPipeline::stop() {
    // A stop while not capturing only logs.
    if (endRun(std::nullopt)) return;
    logPipeline(state() == PipelineState::idle ? "stop() called while idle, ignoring"
                                                : "stop() called while not recording, ignoring");
}

bool DictationPipeline::endRun(std::optional<uint64_t> expected) {
    // The run's end is work under way until the capture queue has handed its last chunks over. A
    // release and a lost microphone may both end the run: the first one does.
    uint64_t run = 0;
    changeState([&] {
        // Only capture loss passes a run: a loss report for a run that already ended or was
        // replaced does nothing.
        if (!isCapturing_ || (expected && runGeneration_ != *expected)) return false;
        run = runGeneration_;
        isCapturing_ = false;
        // This count keeps the state at transcribing and close waiting until finishCapture hands
        // it to a queued job or releases it.
        ++recognitionPending_;
        return true;
    });
    // run stays 0 when the change was refused, since generations start at 1.
    if (run == 0) return false;
    // The microphone stops on the capture queue, behind a start still opening it: the release is
    // not held for the device, and the chunks queued before it are still the run's.
    captureService_->stopCaptureInBackground([weak = weak_from_this(), run](SampleArray fullCapture) {
        onCaptureQueue(weak, [&](DictationPipeline& p) { p.finishCapture(run, std::move(fullCapture)); });
    });
    return true;
}

void DictationPipeline::captureLost(std::exception_ptr error) {
    // On the capture queue, behind every chunk the device delivered: the run ends with all of them.
    const uint64_t run = captureRun_;
    // The loss is only logged and reported when it, and not a release, ended the run.
    if (run == 0 || !endRun(run)) return;
    logPipeline("the microphone stopped while recording: " + describeError(error));
    post([run, error](DictationPipeline& p) {
        {
            std::lock_guard guard(p.lock_);
            // A later run has begun since: this loss is not its own.
            if (p.runGeneration_ != run) return;
        }
        if (p.onCaptureLost) p.onCaptureLost(error);
    });
}

void DictationPipeline::finishCapture(uint64_t run, SampleArray fullCapture) {
    auto endOfCapture = [this] {
        vadProcessor_->reset();
        resetVADInputBuffer();
    };
    // The run's count is released without any recognition.
    if (captureRun_ != run) {
        // The microphone failed to start: that already ended the run and said why.
        endOfCapture();
        finishRecognition(run);
        return;
    }
    // Chunks still arriving for this run are ignored from here.
    captureRun_ = 0;
    // The partial frame left in the VAD buffer reaches the segmenter and provider, so a stop
    // mid-speech keeps its tail.
    flushPendingVADRemainder(captureService_->targetFormat().sampleRate);
    // A provider held off this run never heard the utterance, so there is nothing for it to
    // finalize.
    if (streamingTranscriber_ && streamingFed_) streamingTranscriber_->finalizeCurrentUtterance();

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
    // The full capture is used only when the segmenter gives nothing and no burst was handed out
    // this run.
    const bool fullAudioFallback = !segment && canFallbackToFullAudio(fullCapture);
    if (fullAudioFallback) {
        logPipeline(formatString("No segment flushed; using full-audio fallback (%zu samples)", fullCapture.size()));
    }
    if (segment) {
        logPipeline(formatString("Flushed segment with %zu samples (%.1fs)", segment->samples.size(),
                           double(segment->samples.size()) / segment->sampleRate));
    }

    std::function<void(DictationPipeline&)> job;
    size_t samples = 0;
    if (segment) {
        samples = segment->samples.size();
    } else if (fullAudioFallback) {
        samples = fullCapture.size();
    }
    // With a provider a job is always made, so its transcript is read only after the provider's
    // pending inference.
    if (streamingTranscriber_) {
        // The provider's transcript can only stand in for speech that no burst has covered, and only
        // when the provider heard that speech whole.
        const bool readTranscript =
            !segment && !fullAudioFallback && speechSinceLastBurst_ && streamingFed_ && utteranceStreamed_;
        job = [segment, audio = fullAudioFallback ? fullCapture : SampleArray{}, readTranscript](DictationPipeline& p) {
            p.runStreamingStop(segment, audio, readTranscript);
        };
    } else if (segment) {
        job = [segment = std::move(*segment)](DictationPipeline& p) { p.runSegmentStop(segment); };
    } else if (fullAudioFallback) {
        job = [fullCapture](DictationPipeline& p) { p.runFullCaptureStop(fullCapture); };
    }
    // The stop final takes over the count the run's end held.
    bool recognising = false;
    // With no job the run's count is released here; with one, it stays until finishRecognition
    // runs after the job.
    changeState([&] {
        if (!job) --recognitionPending_;
        recognising = recognitionPending_ > 0;
        return !job;
    });
    if (job) {
        enqueueRecognition(samples, run, std::move(job));
    } else if (recognising) {
        logPipeline("No segment to flush, but transcription in flight \u2014 letting it finish");
    } else {
        logPipeline("No segment to flush");
    }
    // Runs after the job is queued; the VAD state is cleared for the next run.
    endOfCapture();
}

void DictationPipeline::flushPendingVADRemainder(double sampleRate) {
    SampleArray rest = vadInputBuffer_.drain();
    // Without a buffered start time, the current time stands for the remainder's start.
    const Instant timestamp = vadInputTimestamp_.value_or(clock_.now());
    vadInputTimestamp_.reset();
    // An empty remainder leaves nothing to feed or segment.
    if (rest.empty()) return;
    feedStreaming(rest, lastKnownSpeechActive_);
    // Open speech takes the tail along; the tail is not scored.
    (void)segmenter_->process(AudioChunk{std::move(rest), sampleRate, timestamp}, lastKnownSpeechActive_);
}

// Logs and delivers one stop result; a failure goes through recognitionFailed, so after close it
// is named rather than reported.
void DictationPipeline::recogniseStopFinal(const SampleArray& audio, const char* resultLine, const char* errorLine) {
    try {
        TranscriptionResult result = batchTranscribe(audio);
        logPipeline(resultLine + quoted(result.text) + formatString(" (%.0fms)", result.latencyMs));
        notifyFinal(std::move(result));
    } catch (...) {
        logPipeline(errorLine + describeError(std::current_exception()));
        recognitionFailed(std::current_exception());
    }
}

// Preference order: the flushed segment, then the full-capture audio, then the provider's
// transcript, which is read only when readTranscript holds.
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
            // Latency is 0: no batch run timed this result.
            notifyFinal(TranscriptionResult{*transcript, {}, true, 0});
        } else {
            // Nothing is delivered; the run ends with no final result.
            logPipeline("No final result available on stop");
        }
    }
}

void DictationPipeline::runSegmentStop(const SpeechSegment& segment) {
    logPipeline(formatString("Starting transcription of %zu samples...", segment.samples.size()));
    recogniseStopFinal(segment.samples, "Transcription result: ", "Transcription error: ");
}

void DictationPipeline::runFullCaptureStop(const SampleArray& fullCapture) {
    logPipeline(formatString("Transcribing full-capture fallback of %zu samples...", fullCapture.size()));
    recogniseStopFinal(fullCapture, "Full-capture fallback result: ", "Full-capture fallback error: ");
}

// MARK: streaming text quality

bool DictationPipeline::shouldPreferBatchForStreamingText(const std::string& text) {
    // Fewer than 12 tokens are always accepted. With 20 tokens and 11 distinct, 0.55 < 0.6 prefers
    // batch; otherwise a repeated 4-gram or 3-gram does.
    const auto tokens = normalizedTokens(text);
    if (tokens.size() < 12) return false;
    const std::set<std::string> distinct(tokens.begin(), tokens.end());
    if (double(distinct.size()) / double(tokens.size()) < 0.6) return true;
    return hasRepeatedNGram(tokens, 4) || hasRepeatedNGram(tokens, 3);
}

// Only each n-gram's first start is kept, and a later copy counts only if it begins at least n
// tokens after it. For n = 2, "a a a a" repeats (starts 0 and 2), while "a a a" is refused for
// having fewer than 2n tokens.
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
