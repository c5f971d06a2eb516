/*
 * Cuts audio chunks into speech segments, driven by the caller's per-chunk speech flag. process()
 * gathers samples while the flag is set. It returns a segment when the flag drops and the stretch
 * reaches the minimum length, or when the buffer passes its cap. flush() closes an open stretch
 * without a closing chunk. One mutex guards all state, and resetLocked() expects the caller to
 * hold it.
 */
#include "VAD/SpeechSegmenter.hpp"

#include <algorithm>
#include <cmath>

namespace sorvano {
namespace {

// NaN is caught first because std::max(NaN, 1.0) returns NaN.
double atLeastOneSecond(double seconds) { return std::isnan(seconds) ? 1.0 : std::max(seconds, 1.0); }

}  // namespace

SpeechSegmenter::SpeechSegmenter(int64_t minSpeechMs, double maxBufferedSeconds, const Clock& clock)
    : minSpeechMs_(minSpeechMs), maxBufferedSeconds_(atLeastOneSecond(maxBufferedSeconds)), clock_(clock) {}

bool SpeechSegmenter::isInSpeech() const {
    std::lock_guard guard(lock_);
    return isInSpeech_;
}

std::optional<SpeechSegment> SpeechSegmenter::process(const AudioChunk& chunk, bool isSpeechActive) {
    std::lock_guard guard(lock_);
    if (isSpeechActive) {
        if (!isInSpeech_) {
            isInSpeech_ = true;
            startTime_ = chunk.timestamp;
            buffered_.clear();
        }
        buffered_.insert(buffered_.end(), chunk.samples.begin(), chunk.samples.end());
        // For example, 1.0 s at 16000 Hz gives a limit of 16000, so the cut comes on the chunk
        // that takes the buffer past 16000 samples; the floor of 1 covers a zero rate.
        const int64_t limit =
            std::max<int64_t>(1, static_cast<int64_t>(maxBufferedSeconds_ * chunk.sampleRate));
        if (static_cast<int64_t>(buffered_.size()) > limit) {
            // A forced cut keeps the stretch open and ignores the minimum length.
            SpeechSegment segment{buffered_, chunk.sampleRate, startTime_.value_or(chunk.timestamp), chunk.timestamp};
            buffered_.clear();
            startTime_ = chunk.timestamp;
            return segment;
        }
        return std::nullopt;
    }

    // A silent chunk outside speech changes nothing.
    if (!isInSpeech_) return std::nullopt;
    isInSpeech_ = false;
    const Instant start = startTime_.value_or(chunk.timestamp);
    // For example, 250 ms at 16000 Hz means 4000 samples; a shorter stretch is dropped, but its
    // state is still cleared.
    const int64_t minimum = static_cast<int64_t>(chunk.sampleRate * (double(minSpeechMs_) / 1000.0));
    std::optional<SpeechSegment> segment;
    if (static_cast<int64_t>(buffered_.size()) >= minimum) {
        segment = SpeechSegment{buffered_, chunk.sampleRate, start, chunk.timestamp};
    }
    buffered_.clear();
    startTime_.reset();
    return segment;
}

std::optional<SpeechSegment> SpeechSegmenter::flush(double sampleRate) {
    std::lock_guard guard(lock_);
    if (!isInSpeech_ || buffered_.empty()) return std::nullopt;
    const int64_t minimum = static_cast<int64_t>((double(minSpeechMs_) / 1000.0) * sampleRate);
    if (static_cast<int64_t>(buffered_.size()) < minimum) {
        resetLocked();
        return std::nullopt;
    }
    // With no chunk to take times from, the clock gives the end and stands in for a missing start.
    const Instant now = clock_.now();
    SpeechSegment segment{buffered_, sampleRate, startTime_.value_or(now), now};
    resetLocked();
    return segment;
}

void SpeechSegmenter::reset() {
    std::lock_guard guard(lock_);
    resetLocked();
}

void SpeechSegmenter::resetLocked() {
    isInSpeech_ = false;
    startTime_.reset();
    buffered_.clear();
}

}  // namespace sorvano
