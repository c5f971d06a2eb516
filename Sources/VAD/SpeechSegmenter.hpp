#pragma once
// Gathers the samples of speech frames into segments: drops stretches that are too short, cuts one
// that grows too long, and hands out the open stretch when recording stops.

#include <cstdint>
#include <mutex>
#include <optional>

#include "Shared/Clock.hpp"
#include "Shared/PipelineTypes.hpp"

namespace sorvano {

class SpeechSegmenter final {
public:
    explicit SpeechSegmenter(int64_t minSpeechMs = 250, double maxBufferedSeconds = 300,
                             const Clock& clock = SystemClock::shared());

    /// A segment when the frame closes a stretch long enough to keep, or when the stretch is cut.
    std::optional<SpeechSegment> process(const AudioChunk& chunk, bool isSpeechActive);
    /// The open stretch as a segment ending now, if it is long enough; the segmenter is reset either way.
    std::optional<SpeechSegment> flush(double sampleRate);
    /// Closes any open stretch without handing it out.
    void reset();

    int64_t minSpeechMs() const { return minSpeechMs_; }
    double maxBufferedSeconds() const { return maxBufferedSeconds_; }
    bool isInSpeech() const;

private:
    void resetLocked();

    const int64_t minSpeechMs_;
    const double maxBufferedSeconds_;
    const Clock& clock_;
    mutable std::mutex lock_;
    bool isInSpeech_ = false;
    std::optional<Instant> startTime_;
    SampleArray buffered_;
};

}  // namespace sorvano
