#include "VAD/VADProcessor.hpp"

#include <algorithm>

namespace sorvano {

VADProcessor::VADProcessor(std::unique_ptr<VADScoring> scorer, float threshold, int64_t speechPadMs, int64_t frameMs)
    : scorer_(std::move(scorer)),
      threshold_(threshold),
      speechPadMs_(speechPadMs),
      frameMs_(frameMs < 1 ? defaultFrameMs : frameMs) {}

int64_t VADProcessor::hangoverFrames() const { return std::max<int64_t>(1, speechPadMs_ / frameMs_); }

bool VADProcessor::process(const SampleArray& chunk) {
    const float p = scorer_->speechProbability(chunk);
    if (onProbability) onProbability(p);
    // A probability equal to the threshold, or not a number, is neither above nor below it.
    const bool above = p > threshold_;
    const bool below = p < threshold_;

    switch (state_.kind) {
        case State::Kind::silence:
            if (above) {
                state_ = State::speech();
                return true;
            }
            return false;
        case State::Kind::speech:
            if (below) state_ = State::speechEnding(0);
            return true;
        case State::Kind::speechEnding:
            if (above) {
                state_ = State::speech();
                return true;
            }
            if (state_.silenceFrames < hangoverFrames()) {
                state_ = State::speechEnding(state_.silenceFrames + 1);
                return true;
            }
            state_ = State::silence();
            return false;
    }
    return false;
}

void VADProcessor::reset() {
    state_ = State::silence();
    scorer_->reset();
}

}  // namespace sorvano
