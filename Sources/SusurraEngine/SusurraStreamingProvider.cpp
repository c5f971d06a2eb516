/*
 * Turns live audio frames into streaming text updates through one inference queue. While speech is
 * active, feed appends frames to a sliding window and queues an interim recognition when none is
 * pending and at least updateIntervalMs have passed since the last one. When speech ends, it
 * queues a final recognition of the buffer and empties it. Queued work compares its generation
 * with the current one, which reset bumps, so results and errors from before a reset are dropped.
 * Each result gets a new revision number, and after enough consecutive failures streaming is
 * disabled and the fallback handler runs.
 */
#include "SusurraEngine/SusurraStreamingProvider.hpp"

#include <cstdio>

#include "Shared/StringFormat.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

namespace {

// The buffer is compacted only when more than this many consumed samples lead it and they make up
// over half of it, so each erase is spread over many appends.
constexpr int64_t kCompactionThreshold = 4096;

/// Characters (code points) of UTF-8 text.
size_t characterCount(const std::string& text) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so "né", which is 3 bytes,
    // counts 2.
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

SusurraStreamingProvider::SusurraStreamingProvider(std::shared_ptr<SusurraTextTranscribing> engine,
                                                   int64_t updateIntervalMs, double sampleRate,
                                                   const std::string& queueLabel, const Clock& clock)
    : engine(std::move(engine)),
      clock_(clock),
      sampleRate_(sampleRate),
      updateIntervalMs(std::max<int64_t>(0, updateIntervalMs)),
      inferenceQueue(queueLabel) {}

// Each queued closure holds its own copy of the shared flag, so closures that run after
// destruction see false and return without touching this object.
SusurraStreamingProvider::~SusurraStreamingProvider() { alive->store(false); }

uint64_t SusurraStreamingProvider::nowNs() const {
    return static_cast<uint64_t>(clock_.monotonic() * 1e9);
}

void SusurraStreamingProvider::feed(const SampleArray& samples, bool speechActive) {
    std::optional<Snapshot> snapshot;
    bool utteranceBegins = false;
    uint64_t currentGeneration = 0;
    {
        std::lock_guard guard(lock);
        // Once failures have disabled streaming, frames are ignored until reset.
        if (streamingDisabled) return;
        bool wasActive = isSpeechActive;
        isSpeechActive = speechActive;
        currentGeneration = generation;
        if (speechActive) {
            // An utterance opens on the first non-empty active frame; an empty frame does not open
            // one.
            if (!samples.empty() && !utteranceOpen) {
                utteranceOpen = true;
                utteranceTruncated = false;
                utteranceBegins = true;
            }
            appendAudioSamplesLocked(samples);
            if (bufferedAudioSampleCountLocked() > 0) {
                uint64_t now = nowNs();
                // Example with a 500 ms interval and the last run at 1.2 s: a frame at 1.5 s is
                // 300 ms later and is throttled, while a frame at 1.8 s is not.
                bool throttled = lastTranscribeTimeNs != 0 &&
                                 now - lastTranscribeTimeNs < static_cast<uint64_t>(updateIntervalMs) * 1'000'000;
                // While a recognition is pending, no further interim snapshot is taken; the frames
                // stay in the window for the next one.
                if (!pendingTranscription && !throttled) {
                    pendingTranscription = true;
                    lastTranscribeTimeNs = now;
                    snapshot = Snapshot{currentAudioSnapshotLocked(), generation, false, utteranceTruncated};
                }
            }
        } else if (wasActive) {
            if (bufferedAudioSampleCountLocked() > 0) {
                // The final recognition is queued even when an interim one is still pending.
                pendingTranscription = true;
                snapshot = Snapshot{currentAudioSnapshotLocked(), generation, true, utteranceTruncated};
                // The final recognition owns these samples now; frames that arrive before it finishes
                // belong to the next utterance and stay.
                clearAudioBufferLocked();
            }
            utteranceOpen = false;
        }
    }
    // Both schedules run outside the lock, and the clear is queued ahead of this utterance's first
    // recognition.
    if (utteranceBegins) scheduleTranscriptClear(currentGeneration);
    if (snapshot) scheduleTranscription(std::move(*snapshot));
}

// An empty inactive frame finalises the utterance, but only if speech was active.
void SusurraStreamingProvider::finalizeCurrentUtterance() { feed({}, false); }

void SusurraStreamingProvider::reset() {
    {
        std::lock_guard guard(lock);
        // Bumping the generation turns every recognition, clear and error queued before this call
        // into a no-op.
        ++generation;
        clearAudioBufferLocked();
        revision = 0;
        isSpeechActive = false;
        lastTranscribeTimeNs = 0;
        lastCompletedTranscript.clear();
        pendingTranscription = false;
        consecutiveFailures = 0;
        streamingDisabled = false;
        utteranceOpen = false;
        utteranceTruncated = false;
    }
    Log::info("SusurraStreaming", "reset state for new utterance");
}

void SusurraStreamingProvider::afterPendingInference(std::function<void()> work) {
    inferenceQueue.async(std::move(work));
}

std::optional<std::string> SusurraStreamingProvider::completedTranscript() {
    std::lock_guard guard(lock);
    // Empty means there is no final text yet, or the last final was truncated or blank.
    if (lastCompletedTranscript.empty()) return std::nullopt;
    return lastCompletedTranscript;
}

void SusurraStreamingProvider::appendAudioSamplesLocked(const SampleArray& samples) {
    if (samples.empty()) return;
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
    int64_t live = bufferedAudioSampleCountLocked();
    // Example with a window of 1000 samples and 1100 buffered: the head moves 100 forward,
    // dropping the oldest audio, and the utterance is marked truncated so its final text is not
    // kept.
    if (live > maxWindowSamples) {
        audioBufferHeadIndex += live - maxWindowSamples;
        utteranceTruncated = true;
    }
    compactAudioBufferIfNeededLocked();
}

SampleArray SusurraStreamingProvider::currentAudioSnapshotLocked() const {
    if (bufferedAudioSampleCountLocked() <= 0) return {};
    // The snapshot copies from the head, so it outlives later appends and compaction.
    return SampleArray(audioBuffer.begin() + audioBufferHeadIndex, audioBuffer.end());
}

int64_t SusurraStreamingProvider::bufferedAudioSampleCountLocked() const {
    return static_cast<int64_t>(audioBuffer.size()) - audioBufferHeadIndex;
}

void SusurraStreamingProvider::clearAudioBufferLocked() {
    audioBuffer.clear();
    audioBufferHeadIndex = 0;
}

void SusurraStreamingProvider::compactAudioBufferIfNeededLocked() {
    auto length = static_cast<int64_t>(audioBuffer.size());
    // When every sample has been consumed, the vector is emptied outright.
    if (audioBufferHeadIndex >= length) {
        clearAudioBufferLocked();
    } else if (audioBufferHeadIndex > kCompactionThreshold && audioBufferHeadIndex > length / 2) {
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + audioBufferHeadIndex);
        audioBufferHeadIndex = 0;
    }
}

void SusurraStreamingProvider::scheduleTranscriptClear(uint64_t workGeneration) {
    // Queued behind the previous utterance's final recognition and the work waiting on it, so that
    // work still reads that utterance's text; everything queued later sees none until this one's final.
    inferenceQueue.async([this, alive = alive, workGeneration] {
        if (!alive->load()) return;
        std::lock_guard guard(lock);
        if (workGeneration == generation) lastCompletedTranscript.clear();
    });
}

void SusurraStreamingProvider::scheduleTranscription(Snapshot snapshot) {
    inferenceQueue.async([this, alive = alive, snapshot = std::move(snapshot)] {
        if (!alive->load()) return;
        recognise(snapshot);
    });
}

void SusurraStreamingProvider::recognise(const Snapshot& snapshot) {
    {
        std::lock_guard guard(lock);
        // Work from before a reset only releases the pending flag.
        if (snapshot.generation != generation) {
            pendingTranscription = false;
            return;
        }
    }

    SusurraTextTranscribing::TextResult result;
    try {
        // The engine runs without the lock, so feed keeps buffering while it works.
        result = engine->transcribeToText(snapshot.audio);
    } catch (...) {
        handleFailure(snapshot, std::current_exception());
        return;
    }

    if (auto span = onSpanComplete) {
        span("asr.susurraStreamingDecode", result.latencyMs,
             SpanTags{{"audioSamples", std::to_string(snapshot.audio.size())},
                      {"textLength", std::to_string(characterCount(result.text))},
                      {"isFinal", snapshot.isFinal ? "true" : "false"}});
    }

    std::string trimmed;
    uint64_t newRevision = 0;
    {
        std::lock_guard guard(lock);
        // A success ends a failure streak, even when its own result is stale and dropped below.
        consecutiveFailures = 0;
        pendingTranscription = false;
        if (snapshot.generation != generation) return;
        // Revisions grow by one for each result in a generation and start again after reset.
        newRevision = ++revision;
        trimmed = trimWhitespaceAndNewlines(result.text);
        if (snapshot.isFinal) {
            // A truncated utterance leaves no completed text, since its final covers only the last
            // window.
            lastCompletedTranscript = snapshot.truncated ? std::string() : trimmed;
            // Zeroing lets the next utterance's first frame be recognised at once, without waiting
            // out the interval.
            lastTranscribeTimeNs = 0;
        }
    }
    if (snapshot.isFinal && snapshot.truncated) {
        Log::info("SusurraStreaming",
                  "utterance outgrew the streaming window; its text is left to batch recognition");
    }
    // A blank result sends no update, but it has still used up the revision number above.
    if (trimmed.empty()) return;

    StreamingUpdate update;
    update.text = trimmed;
    update.isFinal = snapshot.isFinal;
    update.isStable = true;
    update.revision = newRevision;
    update.latencyMs = result.latencyMs;
    if (snapshot.isFinal) {
        Log::info("SusurraStreaming", formatString("emitted final update revision=%llu latency_ms=%.1f",
                                             static_cast<unsigned long long>(newRevision), result.latencyMs));
    }
    if (auto handler = onUpdate) handler(update);
}

void SusurraStreamingProvider::handleFailure(const Snapshot& snapshot, std::exception_ptr error) {
    int64_t failures = 0;
    bool fallbackNow = false;
    std::string lastText;
    {
        std::lock_guard guard(lock);
        if (snapshot.generation != generation) {
            Log::info("SusurraStreaming",
                      formatString("suppressing stale error from generation %llu (current %llu)",
                             static_cast<unsigned long long>(snapshot.generation),
                             static_cast<unsigned long long>(generation)));
            return;
        }
        failures = ++consecutiveFailures;
        // The fallback fires once until reset; later failures only report the error.
        if (failures >= maxConsecutiveFailures && !streamingDisabled) {
            streamingDisabled = true;
            fallbackNow = true;
        }
        // The text is copied under the lock, so the update below is sent without holding it.
        lastText = lastCompletedTranscript;
        pendingTranscription = false;
    }
    if (auto handler = onError) handler(error);
    if (!fallbackNow) return;

    Log::info("SusurraStreaming",
              formatString("fallback triggered after %d consecutive failures", static_cast<int>(failures)));
    // Before the hand-over, the last completed text is sent again as a final update with a new
    // revision.
    if (!lastText.empty()) {
        StreamingUpdate update;
        update.text = lastText;
        update.isFinal = true;
        update.isStable = true;
        {
            std::lock_guard guard(lock);
            update.revision = ++revision;
        }
        if (auto handler = onUpdate) handler(update);
    }
    if (auto handler = onFallbackTriggered) handler();
}

}  // namespace sorvano
