/*
 * Cuts the speech it is fed into fixed-length chunks, each sent with the audio just before it
 * (left context) and a peek at the audio just after it (lookahead), and recognises them one at a
 * time on its own serial queue. Chunk texts are merged by word overlap into a rolling transcript,
 * which is reported through onUpdate. Feeding, on the caller's thread, owns the pending buffers
 * and the utterance counter, while queue jobs own the rolling transcript in queue order; lock_
 * guards both. A reset bumps generation_ so that results still queued from before are dropped.
 * When speech ends, the rest is flushed as a final chunk, and the completed transcript is kept
 * only if no chunk failed and streaming still runs. maxConsecutiveFailures failures in a row
 * disable streaming and trigger the fallback.
 */
#include "Pipeline/StreamingTranscriber.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Pipeline/TextMeasures.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Logger.hpp"
#include "Shared/WordSpacing.hpp"

namespace sorvano {
namespace {

// A consumed prefix is erased only once it is longer than this and longer than half the buffer, so
// the shifting cost is spread over many chunks.
constexpr int64_t compactionThreshold = 4096;
constexpr size_t maxOverlapWords = 24;

// Truncates toward zero: 0.5 s at 16000 Hz gives 8000 samples.
int64_t samplesFor(double seconds, double rate) { return static_cast<int64_t>(seconds * rate); }

// Drops the consumed prefix. A fully consumed buffer is always cleared. Otherwise, with length
// 10000 and head 6000, the first 6000 are erased and head becomes 0; with head 3000 nothing moves.
void compact(SampleArray& buffer, int64_t& head) {
    const int64_t length = static_cast<int64_t>(buffer.size());
    if (head == length) {
        buffer.clear();
        head = 0;
    } else if (head > compactionThreshold && head > length / 2) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
}

// Joins words[from...] with single spaces; a `from` at or past the end gives an empty string.
std::string joined(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

// The constructor is private so that every instance is shared-owned, which weak_from_this in
// enqueue needs.
std::shared_ptr<StreamingTranscriber> StreamingTranscriber::create(std::shared_ptr<ASRStreamingTranscribing> engine,
                                                                   StreamingConfig config, std::string queueLabel,
                                                                   const Clock& clock) {
    return std::shared_ptr<StreamingTranscriber>(
        new StreamingTranscriber(std::move(engine), config, std::move(queueLabel), clock));
}

StreamingTranscriber::StreamingTranscriber(std::shared_ptr<ASRStreamingTranscribing> engine, StreamingConfig config,
                                           std::string queueLabel, const Clock& clock)
    : engine_(std::move(engine)),
      config_(config),
      clock_(clock),
      inferenceQueue_(std::make_unique<SerialQueue>(std::move(queueLabel))) {}

// The queue goes in the destructor body, before any other member; by now weak_from_this has
// expired, so a job the queue still runs does nothing.
StreamingTranscriber::~StreamingTranscriber() { inferenceQueue_.reset(); }

// Monotonic seconds as nanoseconds; only used to pace updates.
uint64_t StreamingTranscriber::nowNs() const { return static_cast<uint64_t>(clock_.monotonic() * 1e9); }

// Jobs hold the transcriber weakly and are skipped once it is gone.
void StreamingTranscriber::enqueue(std::function<void(StreamingTranscriber&)> job) {
    inferenceQueue_->async([weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    });
}

// MARK: feeding

void StreamingTranscriber::feed(const SampleArray& samples, bool isSpeechActive) {
    // With streaming configured off, feeding is ignored entirely.
    if (!config_.enabled) return;
    // Empty samples while speaking add nothing; empty samples with speech off are how
    // finalizeCurrentUtterance ends an active utterance.
    if (samples.empty() && isSpeechActive) return;

    std::vector<ChunkRequest> requests;
    std::optional<StreamingUpdate> speechEndUpdate;
    std::optional<uint64_t> utteranceToComplete;
    bool utteranceBegins = false;
    uint64_t generation = 0;
    {
        std::unique_lock guard(lock_);
        // Once failures have disabled streaming, feeding stays off until reset.
        if (streamingDisabled_) {
            guard.unlock();
            Log::info("Streaming", "feed ignored because streaming is disabled");
            return;
        }
        generation = generation_;
        const bool wasActive = isSpeechActive_;
        isSpeechActive_ = isSpeechActive;
        if (isSpeechActive) {
            // An utterance begins only on the change from silence to speech.
            utteranceBegins = !wasActive;
            pendingSpeechSamples_.insert(pendingSpeechSamples_.end(), samples.begin(), samples.end());
            // Not forced: only whole chunks with their full lookahead are cut; the rest waits for
            // more speech.
            requests = buildChunkRequestsLocked(generation, false);
        } else if (wasActive) {
            pendingSpeechSamples_.insert(pendingSpeechSamples_.end(), samples.begin(), samples.end());
            // Speech just ended: everything pending is flushed, the last chunk possibly shorter
            // and marked final.
            requests = buildChunkRequestsLocked(generation, true);
            // No requests means every sample was already cut while speaking, so the utterance must
            // be completed without a final chunk.
            if (requests.empty()) {
                if (utteranceInFlight_ > 0) {
                    // Its last chunks are still being recognised: complete it behind them, so the
                    // completed transcript is never a cut-down one.
                    utteranceToComplete = utterance_;
                } else if (rollingUtterance_ == utterance_ && !rollingTranscript_.empty()) {
                    ++revision_;
                    if (!rollingDamaged_) lastCompletedTranscript_ = rollingTranscript_;
                    speechEndUpdate = StreamingUpdate{rollingTranscript_, true, true, revision_, 0, 0, 0, 0};
                    clearTranscriptLocked();
                }
            }
            // The next utterance starts from fresh buffers now; results of this one still on the queue
            // finish this one's transcript without touching the next one's audio.
            startNextUtteranceLocked();
        }
        // No speech before or now: silence is never buffered.
    }

    // The clear is queued, not done now, so completed transcripts of earlier utterances stay
    // readable by jobs ahead of it.
    if (utteranceBegins) {
        // In queue order: work queued behind the previous utterance still reads its transcript.
        enqueue([generation](StreamingTranscriber& self) {
            std::lock_guard guard(self.lock_);
            // A reset in between has already cleared it and started a new generation.
            if (self.generation_ == generation) self.lastCompletedTranscript_.clear();
        });
    }
    // Callbacks and scheduling run outside the lock.
    if (speechEndUpdate && onUpdate) onUpdate(*speechEndUpdate);
    for (auto& request : requests) scheduleChunkInference(std::move(request));
    if (utteranceToComplete) {
        // Queued after this feed's chunk jobs, so on the serial queue it runs after the
        // utterance's last in-flight chunk.
        enqueue([generation, utterance = *utteranceToComplete](StreamingTranscriber& self) {
            self.completeUtterance(generation, utterance);
        });
    }
}

void StreamingTranscriber::finalizeCurrentUtterance() { feed({}, false); }

// Bumping the generation makes every queued chunk result, failure and completion of the old run
// discard itself; the engine is reset outside the lock.
void StreamingTranscriber::reset() {
    {
        std::lock_guard guard(lock_);
        ++generation_;
        isSpeechActive_ = false;
        startNextUtteranceLocked();
        clearTranscriptLocked();
        rollingUtterance_ = 0;
        revision_ = 0;
        consecutiveFailures_ = 0;
        streamingDisabled_ = false;
        lastCompletedTranscript_.clear();
    }
    engine_->resetStreamingState();
    Log::info("Streaming", "reset state for new utterance");
}

// Runs after every job queued so far, on the same serial queue.
void StreamingTranscriber::afterPendingInference(std::function<void()> work) {
    inferenceQueue_->async(std::move(work));
}

std::optional<std::string> StreamingTranscriber::completedTranscript() {
    std::lock_guard guard(lock_);
    // An empty transcript counts as none.
    if (lastCompletedTranscript_.empty()) return std::nullopt;
    return lastCompletedTranscript_;
}

// MARK: cutting chunks

int64_t StreamingTranscriber::pendingSpeechSampleCountLocked() const {
    // Samples fed but not yet cut into a chunk.
    return static_cast<int64_t>(pendingSpeechSamples_.size()) - pendingSpeechHeadIndex_;
}

// Forced flush emits while any sample remains; otherwise a chunk needs chunk plus lookahead
// samples: with 8000 and 1600, 9599 pending cut nothing, 9600 cut one.
bool StreamingTranscriber::shouldEmitChunkLocked(int64_t availableSamples, int64_t chunkSamples,
                                                 int64_t rightLookaheadSamples, bool forceFlush) const {
    if (forceFlush) return availableSamples >= 1;
    return availableSamples >= chunkSamples + rightLookaheadSamples;
}

SampleArray StreamingTranscriber::currentLeftContextLocked(int64_t maxSamples) const {
    const int64_t length = static_cast<int64_t>(leftContextBuffer_.size());
    // Returns at most maxSamples of the newest context past the head.
    if (maxSamples < 1 || length - leftContextHeadIndex_ < 1) return {};
    const int64_t from = std::max(leftContextHeadIndex_, length - maxSamples);
    return SampleArray(leftContextBuffer_.begin() + from, leftContextBuffer_.end());
}

void StreamingTranscriber::appendLeftContextLocked(const SampleArray& samples, int64_t maxSamples) {
    // Zero context length keeps no context at all.
    if (maxSamples <= 0) {
        leftContextBuffer_.clear();
        leftContextHeadIndex_ = 0;
        return;
    }
    leftContextBuffer_.insert(leftContextBuffer_.end(), samples.begin(), samples.end());
    const int64_t length = static_cast<int64_t>(leftContextBuffer_.size());
    // Only the head moves here; the samples before it are removed later by compaction.
    if (length - leftContextHeadIndex_ > maxSamples) leftContextHeadIndex_ = length - maxSamples;
}

void StreamingTranscriber::compactPendingSpeechIfNeededLocked() { compact(pendingSpeechSamples_, pendingSpeechHeadIndex_); }
void StreamingTranscriber::compactLeftContextIfNeededLocked() { compact(leftContextBuffer_, leftContextHeadIndex_); }

std::vector<StreamingTranscriber::ChunkRequest> StreamingTranscriber::buildChunkRequestsLocked(uint64_t generation,
                                                                                              bool forceFlush) {
    const double rate = config_.sampleRate;
    // A chunk is at least one sample; context and lookahead may be zero.
    const int64_t chunkLength = std::max<int64_t>(1, samplesFor(config_.chunkDurationSec, rate));
    const int64_t leftLength = std::max<int64_t>(0, samplesFor(config_.leftContextDurationSec, rate));
    const int64_t lookahead = std::max<int64_t>(0, samplesFor(config_.rightLookaheadDurationSec, rate));

    std::vector<ChunkRequest> requests;
    while (shouldEmitChunkLocked(pendingSpeechSampleCountLocked(), chunkLength, lookahead, forceFlush)) {
        const int64_t available = pendingSpeechSampleCountLocked();
        const int64_t take = std::min(available, chunkLength);
        auto head = pendingSpeechSamples_.begin() + pendingSpeechHeadIndex_;
        ChunkRequest request;
        request.generation = generation;
        request.utterance = utterance_;
        request.chunkSamples.assign(head, head + take);
        pendingSpeechHeadIndex_ += take;
        // The lookahead is copied, not consumed: the same samples start the next chunk.
        const int64_t following = std::min(lookahead, pendingSpeechSampleCountLocked());
        auto after = pendingSpeechSamples_.begin() + pendingSpeechHeadIndex_;
        request.rightContextSamples.assign(after, after + following);
        // Read before this chunk is appended, so the left context is the audio preceding the
        // chunk.
        request.leftContextSamples = currentLeftContextLocked(leftLength);
        appendLeftContextLocked(request.chunkSamples, leftLength);
        compactPendingSpeechIfNeededLocked();
        compactLeftContextIfNeededLocked();
        request.chunkIndex = ++chunkIndex_;
        // Forced flush with 20000 pending and 8000-sample chunks cuts 8000, 8000 and 4000; only
        // the third is final.
        request.isFinalChunk = forceFlush && pendingSpeechSampleCountLocked() == 0;
        // Counts chunks awaiting an answer; results and failures decrement it only while the
        // utterance is still current.
        ++utteranceInFlight_;
        requests.push_back(std::move(request));
    }
    return requests;
}

void StreamingTranscriber::startNextUtteranceLocked() {
    pendingSpeechSamples_.clear();
    pendingSpeechHeadIndex_ = 0;
    leftContextBuffer_.clear();
    leftContextHeadIndex_ = 0;
    chunkIndex_ = 0;
    // utterance_ is bumped and its in-flight count starts at zero, since answers of the old
    // utterance no longer decrement it.
    ++utterance_;
    utteranceInFlight_ = 0;
}

void StreamingTranscriber::clearTranscriptLocked() {
    rollingTranscript_.clear();
    rollingDamaged_ = false;
    lastEmitNs_ = 0;
}

void StreamingTranscriber::adoptUtteranceLocked(uint64_t utterance) {
    // The first result of a new utterance discards what is left of the previous one's transcript.
    if (rollingUtterance_ == utterance) return;
    clearTranscriptLocked();
    rollingUtterance_ = utterance;
}

// MARK: recognition

void StreamingTranscriber::scheduleChunkInference(ChunkRequest request) {
    enqueue([request = std::move(request)](StreamingTranscriber& self) { self.runChunk(request); });
}

void StreamingTranscriber::runChunk(const ChunkRequest& request) {
    Stopwatch stopwatch;
    PartialResult partial;
    try {
        StreamingContext context{request.leftContextSamples, request.rightContextSamples, request.chunkIndex,
                                 request.isFinalChunk};
        partial = engine_->transcribeChunk(request.chunkSamples, context);
    } catch (...) {
        // A failed chunk contributes no text; only a success resets the failure streak.
        handleChunkFailure(request, std::current_exception());
        return;
    }
    const double elapsedMs = stopwatch.elapsedMs();
    if (onSpanComplete) {
        onSpanComplete("asr.streamingChunk", elapsedMs,
                       SpanTags{{"audioSamples", std::to_string(request.chunkSamples.size())},
                                {"textLength", std::to_string(characterCount(partial.text))},
                                {"isFinalChunk", request.isFinalChunk ? "true" : "false"}});
    }
    {
        std::lock_guard guard(lock_);
        consecutiveFailures_ = 0;
    }
    consumeChunkResult(request, partial);
}

void StreamingTranscriber::consumeChunkResult(const ChunkRequest& request, const PartialResult& partial) {
    StreamingUpdate update;
    bool finalLog = false;
    {
        std::lock_guard guard(lock_);
        // Results from before the latest reset are dropped.
        if (request.generation != generation_) return;
        if (request.utterance == utterance_) --utteranceInFlight_;
        adoptUtteranceLocked(request.utterance);
        rollingTranscript_ = mergeTranscript(rollingTranscript_, partial.text);
        // Merging gave nothing to show; a final chunk still clears the transcript state.
        if (rollingTranscript_.empty()) {
            if (request.isFinalChunk) clearTranscriptLocked();
            return;
        }
        ++revision_;
        const uint64_t now = nowNs();
        // Update pacing: maxUpdateHz of 1 or less means one per second, 4 Hz means 250 ms. Final
        // chunks always go out; skipped updates still consume a revision.
        const uint64_t minInterval = config_.maxUpdateHz <= 1
                                         ? 1'000'000'000ull
                                         : static_cast<uint64_t>(1'000'000'000.0 / config_.maxUpdateHz);
        if (!request.isFinalChunk && lastEmitNs_ != 0 && now - lastEmitNs_ < minInterval) return;
        lastEmitNs_ = now;
        update = StreamingUpdate{rollingTranscript_,
                                 request.isFinalChunk,
                                 partial.isStable || request.isFinalChunk,
                                 revision_,
                                 partial.latencyMs,
                                 partial.featureLatencyMs,
                                 partial.encoderLatencyMs,
                                 partial.decoderLatencyMs};
        if (request.isFinalChunk) {
            // A text that misses the audio of a failed chunk, or one finished after streaming gave up,
            // is not a transcript of the utterance: the burst then goes to batch recognition.
            if (!rollingDamaged_ && !streamingDisabled_) lastCompletedTranscript_ = rollingTranscript_;
            clearTranscriptLocked();
            finalLog = true;
        }
    }
    if (finalLog) {
        char line[120];
        std::snprintf(line, sizeof line, "emitted final update revision=%" PRIu64 " latency_ms=%.1f", update.revision,
                      partial.latencyMs);
        Log::info("Streaming", line);
    }
    if (onUpdate) onUpdate(update);
}

void StreamingTranscriber::handleChunkFailure(const ChunkRequest& request, std::exception_ptr error) {
    bool current = false;
    bool fallbackNow = false;
    int64_t failures = 0;
    uint64_t currentGeneration = 0;
    std::string transcript;
    {
        std::lock_guard guard(lock_);
        currentGeneration = generation_;
        current = request.generation == generation_;
        if (current) {
            if (request.utterance == utterance_) --utteranceInFlight_;
            adoptUtteranceLocked(request.utterance);
            // The utterance's text now misses this chunk's audio, so it will not become a
            // completed transcript.
            rollingDamaged_ = true;
            failures = ++consecutiveFailures_;
            // The streak reaching maxConsecutiveFailures disables streaming once; a success in
            // between restarts the count.
            if (failures >= maxConsecutiveFailures && !streamingDisabled_) {
                streamingDisabled_ = true;
                fallbackNow = true;
                lastCompletedTranscript_.clear();
            }
            transcript = rollingTranscript_;
        }
    }
    if (!current) {
        char line[160];
        std::snprintf(line, sizeof line, "suppressing stale error from generation %" PRIu64 " (current %" PRIu64 ")",
                      request.generation, currentGeneration);
        Log::info("Streaming", line);
        return;
    }
    if (onError) onError(error);
    if (!fallbackNow) return;
    Log::info("Streaming", "fallback triggered after " + std::to_string(failures) + " consecutive failures");
    // The text gathered so far goes out as a final update before the fallback is signalled.
    if (!transcript.empty()) {
        uint64_t revision = 0;
        {
            std::lock_guard guard(lock_);
            revision = ++revision_;
        }
        if (onUpdate) onUpdate(StreamingUpdate{transcript, true, true, revision, 0, 0, 0, 0});
    }
    if (onFallbackTriggered) onFallbackTriggered();
}

void StreamingTranscriber::completeUtterance(uint64_t generation, uint64_t utterance) {
    StreamingUpdate update;
    {
        std::lock_guard guard(lock_);
        // Nothing to do after a reset, when another utterance's results were adopted, or when the
        // text is empty.
        if (generation != generation_ || rollingUtterance_ != utterance || rollingTranscript_.empty()) return;
        ++revision_;
        if (!rollingDamaged_ && !streamingDisabled_) lastCompletedTranscript_ = rollingTranscript_;
        update = StreamingUpdate{rollingTranscript_, true, true, revision_, 0, 0, 0, 0};
        clearTranscriptLocked();
    }
    if (onUpdate) onUpdate(update);
}

// MARK: merging

std::string StreamingTranscriber::mergeTranscript(const std::string& existing, const std::string& incoming) {
    // Worked example: existing "the cat sat", incoming "cat sat down": neither contains the other,
    // the longest overlap is two words, and the result is "the cat sat down".
    const std::string trimmedIncoming = trimWhitespace(incoming);
    if (trimmedIncoming.empty()) return existing;
    const std::string trimmedExisting = trimWhitespace(existing);
    if (trimmedExisting.empty()) return trimmedIncoming;
    // Same text, or incoming extends existing: the incoming text replaces it.
    if (trimmedExisting == trimmedIncoming || trimmedIncoming.rfind(trimmedExisting, 0) == 0) return trimmedIncoming;
    // Incoming already inside existing adds nothing.
    if (trimmedExisting.find(trimmedIncoming) != std::string::npos) return trimmedExisting;

    const auto existingWords = whitespaceWords(trimmedExisting);
    const auto incomingWords = whitespaceWords(trimmedIncoming);
    size_t overlap = 0;
    // Tries the longest overlap first, from at most maxOverlapWords down to 1: incoming's first k
    // words against existing's last k.
    for (size_t k = std::min({maxOverlapWords, existingWords.size(), incomingWords.size()}); k >= 1; --k) {
        if (std::equal(incomingWords.begin(), incomingWords.begin() + k, existingWords.end() - k)) {
            overlap = k;
            break;
        }
    }
    const std::string rest = joined(incomingWords, overlap);
    // Every incoming word overlapped, so nothing is appended.
    if (rest.empty()) return trimmedExisting;
    return trimmedExisting + (needsSpaceBetween(trimmedExisting, rest) ? " " : "") + rest;
}

}  // namespace sorvano
