#pragma once
// Turns per-frame speech probabilities into speech decisions, with a hang-over that keeps reporting
// speech through short pauses.

#include <cstdint>
#include <functional>
#include <memory>

#include "Shared/EngineInterfaces.hpp"

namespace sorvano {

class VADProcessor final {
public:
    struct State {
        enum class Kind { speechEnding, silence, speech };
        Kind kind = Kind::silence;
        /// Hang-over frames already spent; meaningful for speechEnding only.
        int64_t silenceFrames = 0;

        static State silence() { return {Kind::silence, 0}; }
        static State speech() { return {Kind::speech, 0}; }
        static State speechEnding(int64_t silenceFrames) { return {Kind::speechEnding, silenceFrames}; }
        bool operator==(const State& other) const {
            return kind == other.kind && (kind != Kind::speechEnding || silenceFrames == other.silenceFrames);
        }
    };

    static constexpr int64_t defaultSpeechPadMs = 800;
    static constexpr int64_t defaultFrameMs = 32;

    VADProcessor(std::unique_ptr<VADScoring> scorer, float threshold, int64_t speechPadMs = defaultSpeechPadMs,
                 int64_t frameMs = defaultFrameMs);

    /// True when the frame counts as speech.
    bool process(const SampleArray& chunk);
    /// Back to silence, and the scorer's recurrent state cleared.
    void reset();

    State state() const { return state_; }
    float threshold() const { return threshold_; }
    int64_t speechPadMs() const { return speechPadMs_; }
    int64_t frameMs() const { return frameMs_; }
    /// Frames of hang-over after the first frame below the threshold: max(1, pad / frame).
    int64_t hangoverFrames() const;
    VADScoring& scorer() { return *scorer_; }

    std::function<void(float)> onProbability;

private:
    std::unique_ptr<VADScoring> scorer_;
    float threshold_;
    int64_t speechPadMs_;
    int64_t frameMs_;
    State state_ = State::silence();
};

}  // namespace sorvano
