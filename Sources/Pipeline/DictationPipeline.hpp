#pragma once
// Turns recordings into final recognition results: the capture service's chunks are re-framed for
// voice activity, every speech segment that closes while recording is recognised at once and
// delivered as its own final result (a burst), and stopping delivers the last one. Capture and
// recognition are two stages: the next recording may start while the last one's bursts are still
// being recognised; recognition is serial, so results come in the order they were spoken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Audio/AudioBuffer.hpp"
#include "Audio/AudioCaptureService.hpp"
#include "Shared/Clock.hpp"
#include "Shared/EngineInterfaces.hpp"
#include "Shared/MainThreadExecutor.hpp"
#include "Shared/PipelineTypes.hpp"
#include "Shared/SerialQueue.hpp"
#include "VAD/SpeechSegmenter.hpp"
#include "VAD/VADProcessor.hpp"

namespace sorvano {

class DictationPipeline final : public std::enable_shared_from_this<DictationPipeline> {
public:
    static constexpr const char* inferenceQueueLabel = "com.sorvano.pipeline.inference";
    static constexpr int64_t vadFrameSamples = 512;

    /// The provider in use: none when streaming is off; else the given one; else, when the engine also
    /// recognises chunks, a streaming transcriber over it. Every callback is posted to `mainExecutor`.
    static std::shared_ptr<DictationPipeline> create(std::shared_ptr<AudioCaptureService> captureService,
                                                     std::shared_ptr<VADProcessor> vadProcessor,
                                                     std::shared_ptr<SpeechSegmenter> segmenter,
                                                     std::shared_ptr<ASRTranscribing> asrEngine,
                                                     std::shared_ptr<StreamingProvider> streamingProvider,
                                                     StreamingConfig streamingConfig,
                                                     std::shared_ptr<MainThreadExecutor> mainExecutor,
                                                     const Clock& clock = SystemClock::shared());
    ~DictationPipeline();

    /// Capturing (or speech detected) while a run records, transcribing while recognition is left
    /// after the last stop, idle once every result has been delivered.
    PipelineState state() const;
    /// A run is recording: a start now would do nothing.
    bool isCapturing() const;
    /// Begins a run; does nothing while one records. Recognition left from the previous run goes on
    /// and delivers before this run's results. The microphone starts in the background: a failure
    /// ends the run and is reported through onError and onCaptureStartFailure.
    void start();
    /// Ends the run and returns at once: the microphone stops on the capture queue (behind a start
    /// still opening it) and the final result follows later. Does nothing unless a run records.
    void stop();
    /// Processes recorded audio as if captured, opening a run without the microphone when none is running.
    void processFixtureChunk(const AudioChunk& chunk);
    /// Ends the pipeline for good, for the program's end once it can wait for the dictation no longer:
    /// every recording not yet recognised, queued or still to come from the microphone, is dropped,
    /// and the one being recognised is stopped through the engine; the log names each, once. Returns
    /// true once no recognition runs and no thread of the pipeline's holds it, false when that has not
    /// happened within `limit`: the log has then named every recording still unrecognised, the one
    /// whose stopped recognition has not ended among them. Nothing is delivered from then on.
    bool close(std::chrono::milliseconds limit);

    /// The streaming provider in use, if any.
    std::shared_ptr<StreamingProvider> streamingProvider() const { return streamingTranscriber_; }

    // Set on the main thread before the first run; always called on the main thread.
    std::function<void(const TranscriptionResult&)> onFinalResult;
    std::function<void(const StreamingUpdate&)> onPartialResult;
    std::function<void()> onStreamingFallback;
    std::function<void(std::exception_ptr)> onError;
    /// The run's microphone could not start; the run is over (after onError with the same error).
    std::function<void(std::exception_ptr)> onCaptureStartFailure;
    /// The run's microphone stopped on its own (the sound server went away): the pipeline has ended the
    /// run as a stop would, and what was recorded until then is recognised and delivered as usual. Not
    /// called when a later run has begun since.
    std::function<void(std::exception_ptr)> onCaptureLost;
    std::function<void(PipelineState)> onStateChange;
    StreamingProvider::SpanHandler onSpanComplete;

    /// True when a streaming text looks degenerate and its segment should be recognised in batch.
    static bool shouldPreferBatchForStreamingText(const std::string& text);
    static bool hasRepeatedNGram(const std::vector<std::string>& tokens, int64_t n);

private:
    struct Burst {
        SpeechSegment segment;
        /// The segment is exactly one utterance, from its speech start to its speech end; only then
        /// can the provider's completed transcript stand for it.
        bool wholeUtterance = false;
        /// When the segment was cut (monotonic seconds): a transcript the provider already holds took
        /// from then until it was complete.
        double cutAt = 0;
    };

    DictationPipeline(std::shared_ptr<AudioCaptureService> captureService, std::shared_ptr<VADProcessor> vadProcessor,
                      std::shared_ptr<SpeechSegmenter> segmenter, std::shared_ptr<ASRTranscribing> asrEngine,
                      StreamingConfig streamingConfig, std::shared_ptr<MainThreadExecutor> mainExecutor,
                      const Clock& clock);
    void installHandlers(std::shared_ptr<StreamingProvider> givenProvider);

    void handle(const AudioChunk& chunk);
    void processVADFrame(const AudioChunk& frame, uint64_t generation);
    void captureStartFailed(uint64_t generation, std::exception_ptr error);
    void captureLost(std::exception_ptr error);
    /// Ends the recording run (only `expected` when given) and stops the microphone behind it; false
    /// when no such run records.
    bool endRun(std::optional<uint64_t> expected);
    /// Runs `job` from a capture-queue callback while the pipeline is still there.
    static void onCaptureQueue(const std::weak_ptr<DictationPipeline>& weak,
                               const std::function<void(DictationPipeline&)>& job);
    /// Applies `change` to the run's state under the lock and reports the state that follows.
    void changeState(const std::function<bool()>& change);
    PipelineState derivedStateLocked() const;
    bool setStateIfCurrent(PipelineState state, uint64_t generation);
    /// The provider's reset waits behind the previous run's recognition, which still reads its
    /// transcripts; until then this run's speech is not fed to it.
    void resetStreamingForRun(bool previousRunRecognising);
    void feedStreaming(const SampleArray& samples, bool speech);
    TranscriptionResult batchTranscribe(const SampleArray& audio);
    void flushPendingVADRemainder(double sampleRate);
    void ensureFixtureRun();
    void resetForRun(bool previousRunRecognising);

    bool hasWorkUnderWay() const;
    void resetVADInputBuffer();
    bool canFallbackToFullAudio(const SampleArray& fullCapture) const;

    void runStreamingBurst(const Burst& burst);
    void runBatchBurst(const Burst& burst);
    /// A recognition, or a run's end that had none to queue, is over; `queued` names the recognition
    /// that was queued (enqueueRecognition), which is then forgotten.
    void finishRecognition(uint64_t generation, std::optional<uint64_t> queued = std::nullopt);
    void runStreamingStop(const std::optional<SpeechSegment>& segment, const SampleArray& fallbackAudio,
                          bool readTranscript);
    void runSegmentStop(const SpeechSegment& segment);
    /// Recognises the stop final and delivers it (or its error), logging "<resultLine>'text' (n ms)".
    void recogniseStopFinal(const SampleArray& audio, const char* resultLine, const char* errorLine);
    /// The run's end on the capture queue, once its last chunks are in: the stop final goes to recognition.
    void finishCapture(uint64_t run, SampleArray fullCapture);
    void runFullCaptureStop(const SampleArray& fullCapture);
    /// Queues a recognition job of `samples` samples, already counted in recognitionPending_; once the
    /// pipeline is closed it is dropped instead of run. The job's end counts it finished.
    void enqueueRecognition(size_t samples, uint64_t generation, std::function<void(DictationPipeline&)> job);
    /// A recognition that threw: the error is reported, unless the pipeline was closed under it.
    void recognitionFailed(std::exception_ptr error);
    /// Names in the log, unless that was done already, the recording whose job runs now, which the
    /// closed pipeline leaves unrecognised: "a recording of 2.4 s, <fate>".
    void nameUnrecognised(const char* fate);
    /// Names every recording still unrecognised that has not been named yet; lock_ held.
    void nameEveryUnrecognisedLocked();
    /// Waits until every job queued so far, on the recognition queue and the provider's, has run and let go.
    bool waitForQueues(std::chrono::steady_clock::time_point deadline);

    // Callbacks reach the coordinator only through the executor, and read their handler there.
    void post(std::function<void(DictationPipeline&)> notification);
    void notifyFinal(TranscriptionResult result);
    void notifyError(std::exception_ptr error);
    /// Queues the job holding the pipeline weakly: it does nothing once the pipeline is gone.
    std::function<void()> weakJob(std::function<void(DictationPipeline&)> job);

    std::shared_ptr<AudioCaptureService> captureService_;
    std::shared_ptr<VADProcessor> vadProcessor_;
    std::shared_ptr<SpeechSegmenter> segmenter_;
    std::shared_ptr<ASRTranscribing> asrEngine_;
    const StreamingConfig streamingConfig_;
    std::shared_ptr<StreamingProvider> streamingTranscriber_;
    std::shared_ptr<MainThreadExecutor> mainExecutor_;
    const Clock& clock_;

    mutable std::mutex lock_;
    uint64_t runGeneration_ = 0;  // the latest run
    bool isCapturing_ = false;    // the latest run records
    PipelineState captureState_ = PipelineState::capturing;
    int64_t recognitionPending_ = 0;  // recognition jobs queued and not finished, of any run
    /// A recording queued for recognition, as the log would name it once it is left unrecognised.
    struct QueuedRecognition {
        size_t samples = 0;
        bool begun = false;  // its job runs
        bool named = false;
    };
    /// The recognitions queued and not finished, by the order they were queued; their jobs run one at
    /// a time. recognitionPending_ also counts runs whose end the capture queue has not handed over.
    std::map<uint64_t, QueuedRecognition> queuedRecognitions_;
    uint64_t lastQueuedRecognition_ = 0;
    /// A close that failed named every recording it left: none is named again as its job ends later.
    bool everyUnrecognisedNamed_ = false;
    std::condition_variable recognitionEnded_;  // told of every change of state
    std::atomic<bool> closed_{false};
    PipelineState state_ = PipelineState::idle;
    uint64_t stateSequence_ = 0;
    uint64_t deliveredStateSequence_ = 0;  // main thread only
    int64_t chunkCount_ = 0;
    int64_t speechChunkCount_ = 0;

    // Capture-queue side of a run (also touched on the caller's thread while the capture queue holds
    // nothing of this pipeline's).
    uint64_t captureRun_ = 0;  // the run whose chunks arrive, 0 between runs
    AudioBuffer vadInputBuffer_;
    std::optional<Instant> vadInputTimestamp_;
    bool lastKnownSpeechActive_ = false;
    int64_t segmentsHandedOut_ = 0;
    bool stretchWasCut_ = false;
    bool speechSinceLastBurst_ = false;
    bool vadFailureReported_ = false;
    bool streamingFed_ = true;         // this run's frames go to the streaming provider
    bool utteranceStreamed_ = true;    // the provider has the current speech stretch from its start
    std::shared_ptr<std::atomic<bool>> streamingReset_ = std::make_shared<std::atomic<bool>>(true);

    // Last member: destroyed first, while everything its jobs touch is still alive.
    std::unique_ptr<SerialQueue> inferenceQueue_;
};

}  // namespace sorvano
