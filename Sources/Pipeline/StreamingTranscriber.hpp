#pragma once
// Partial results while the user speaks: speech is cut into fixed-length chunks, each recognised with
// the audio before it (and optionally after it) on a serial queue of its own, and the chunk texts are
// merged by word overlap into the running transcript of the utterance.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Clock.hpp"
#include "Shared/EngineInterfaces.hpp"
#include "Shared/SerialQueue.hpp"

namespace sorvano {

class StreamingTranscriber final : public StreamingProvider,
                                   public std::enable_shared_from_this<StreamingTranscriber> {
public:
    static constexpr const char* defaultQueueLabel = "com.sorvano.pipeline.streaming.inference";

    /// Queued work holds the transcriber weakly, so it is always owned by a shared pointer.
    static std::shared_ptr<StreamingTranscriber> create(std::shared_ptr<ASRStreamingTranscribing> engine,
                                                        StreamingConfig config,
                                                        std::string queueLabel = defaultQueueLabel,
                                                        const Clock& clock = SystemClock::shared());
    ~StreamingTranscriber() override;

    void feed(const SampleArray& samples, bool isSpeechActive) override;
    void finalizeCurrentUtterance() override;
    void reset() override;
    void afterPendingInference(std::function<void()> work) override;
    std::optional<std::string> completedTranscript() override;

    const StreamingConfig& config() const { return config_; }

    /// Appends the incoming text to the existing one, dropping the longest word overlap (at most 24 words);
    /// a space goes between them where needsSpaceBetween says so.
    static std::string mergeTranscript(const std::string& existing, const std::string& incoming);

    static constexpr int64_t maxConsecutiveFailures = 3;

private:
    struct ChunkRequest {
        uint64_t generation = 0;
        uint64_t utterance = 0;
        int64_t chunkIndex = 0;
        SampleArray chunkSamples;
        SampleArray leftContextSamples;
        SampleArray rightContextSamples;
        bool isFinalChunk = false;
    };

    StreamingTranscriber(std::shared_ptr<ASRStreamingTranscribing> engine, StreamingConfig config,
                         std::string queueLabel, const Clock& clock);

    std::vector<ChunkRequest> buildChunkRequestsLocked(uint64_t generation, bool forceFlush);
    bool shouldEmitChunkLocked(int64_t availableSamples, int64_t chunkSamples, int64_t rightLookaheadSamples,
                               bool forceFlush) const;
    int64_t pendingSpeechSampleCountLocked() const;
    SampleArray currentLeftContextLocked(int64_t maxSamples) const;
    void appendLeftContextLocked(const SampleArray& samples, int64_t maxSamples);
    void compactPendingSpeechIfNeededLocked();
    void compactLeftContextIfNeededLocked();
    void startNextUtteranceLocked();
    void adoptUtteranceLocked(uint64_t utterance);
    void clearTranscriptLocked();

    void scheduleChunkInference(ChunkRequest request);
    void runChunk(const ChunkRequest& request);
    void consumeChunkResult(const ChunkRequest& request, const PartialResult& partial);
    void handleChunkFailure(const ChunkRequest& request, std::exception_ptr error);
    void completeUtterance(uint64_t generation, uint64_t utterance);
    void enqueue(std::function<void(StreamingTranscriber&)> job);
    uint64_t nowNs() const;

    std::shared_ptr<ASRStreamingTranscribing> engine_;
    const StreamingConfig config_;
    const Clock& clock_;

    std::mutex lock_;
    uint64_t generation_ = 0;

    // What feeding owns: the utterance being cut into chunks.
    bool isSpeechActive_ = false;
    SampleArray pendingSpeechSamples_;
    int64_t pendingSpeechHeadIndex_ = 0;
    SampleArray leftContextBuffer_;
    int64_t leftContextHeadIndex_ = 0;
    int64_t chunkIndex_ = 0;
    uint64_t utterance_ = 1;
    int64_t utteranceInFlight_ = 0;  // its chunks not yet answered

    // What the queue owns, in queue order: the transcript of the utterance whose results arrive now.
    std::string rollingTranscript_;
    uint64_t rollingUtterance_ = 0;
    bool rollingDamaged_ = false;  // a chunk of it failed, so its text misses audio
    uint64_t lastEmitNs_ = 0;

    uint64_t revision_ = 0;
    int64_t consecutiveFailures_ = 0;
    bool streamingDisabled_ = false;
    std::string lastCompletedTranscript_;

    // Last member: destroyed first, while everything its jobs touch is still alive.
    std::unique_ptr<SerialQueue> inferenceQueue_;
};

}  // namespace sorvano
