/*
 * Tests VADProcessor's state machine, which moves between silence, speech and speechEnding(n) on
 * the probability it gets for each frame, with a threshold of 0.5. A frame counts as speech while
 * the state is speech or in the hang-over, whose length in frames comes from the padding and the
 * frame length. Rig owns the processor, and the processor owns the scripted scorer through a
 * unique_ptr. Rig keeps a raw pointer to that scorer so it can queue the next probability before
 * each frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "VAD/VADProcessor.hpp"

using namespace sorvano;
using State = VADProcessor::State;

namespace {

// Returns the probabilities it is given, one per frame.
class ScriptedScorer final : public VADScoring {
public:
    explicit ScriptedScorer(int* resets = nullptr) : resets_(resets) {}
    // Ignores the samples and hands out the queued probabilities in order, or 0 once the queue is
    // empty.
    float speechProbability(const SampleArray&) override {
        if (next.empty()) return 0;
        float p = next.front();
        next.pop_front();
        return p;
    }
    // Counts resets in the caller's integer when one was given.
    void reset() override {
        if (resets_) ++*resets_;
    }
    std::deque<float> next;

private:
    int* resets_;
};

struct Rig {
    ScriptedScorer* scorer;
    VADProcessor processor;
    // Delegates so that the scorer is created once and the same pointer reaches both the scorer
    // field and the processor.
    explicit Rig(int64_t padMs = 800, int64_t frameMs = 32, int* resets = nullptr)
        : Rig(new ScriptedScorer(resets), padMs, frameMs) {}
    Rig(ScriptedScorer* s, int64_t padMs, int64_t frameMs)
        : scorer(s), processor(std::unique_ptr<VADScoring>(s), 0.5f, padMs, frameMs) {}

    // Queues p first, so the processor's single call to speechProbability for this frame gets
    // exactly that value. Returns whether the frame counted as speech.
    bool frame(float p) {
        scorer->next.push_back(p);
        return processor.process(SampleArray(512));
    }
};

}  // namespace

TEST(VADProcessor, FollowsTheThresholdTable) {
    struct Step {
        float p;
        bool speech;
        State after;
    };
    // Starting from silence, each row feeds one frame.
    const std::vector<Step> steps = {
        {0.5f, false, State::silence()},        // equal to the threshold is not above it
        {0.2f, false, State::silence()},
        {0.9f, true, State::speech()},
        {0.5f, true, State::speech()},          // nor below it: speech holds
        {0.4f, true, State::speechEnding(0)},
        {0.45f, true, State::speechEnding(1)},
        {0.5f, true, State::speechEnding(2)},   // in the hang-over only "above" brings speech back
        {0.6f, true, State::speech()},
        {0.1f, true, State::speechEnding(0)},   // and the count starts again
    };
    // The default Rig has 800 ms of padding and 32 ms frames, which makes 25 hang-over frames.
    Rig rig;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The speech flag stays true through the whole hang-over, not only in the speech state.
        EXPECT_EQ(rig.frame(steps[i].p), steps[i].speech);
        EXPECT_EQ(rig.processor.state(), steps[i].after);
    }
}

// After one speech frame, quiet frames 1 to 26 move the count from speechEnding(0) to
// speechEnding(25). The 27th quiet frame returns to silence, so the hang-over lasts 26 frames, or
// 832 ms.
TEST(VADProcessor, HangsOverTwentySixQuietFramesWithTheDefaults) {
    Rig rig;
    ASSERT_TRUE(rig.frame(0.9f));
    for (int i = 1; i <= 26; ++i) ASSERT_TRUE(rig.frame(0.1f)) << "quiet frame " << i;
    EXPECT_EQ(rig.processor.state(), State::speechEnding(25));
    EXPECT_FALSE(rig.frame(0.1f));
    EXPECT_EQ(rig.processor.state(), State::silence());
}

TEST(VADProcessor, HangOverLengthComesFromPaddingAndFrameLength) {
    struct Case {
        int64_t padMs;
        int64_t frameMs;
        int64_t storedFrameMs;
        int64_t hangover;
    };
    // Each row traces as follows. 800/32 gives 25. A frame length of 0 or less is stored as 32.
    // Padding of 0, a negative value or 31 gives fewer than one whole frame, which is raised to 1.
    // 100/32 gives 3. 800/10 gives 80.
    const Case cases[] = {
        {800, 32, 32, 25}, {800, 0, 32, 25}, {800, -4, 32, 25}, {0, 32, 32, 1},
        {-50, 32, 32, 1},  {31, 32, 32, 1},  {100, 32, 32, 3},  {800, 10, 10, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.padMs) + " ms / " + std::to_string(c.frameMs) + " ms");
        Rig rig(c.padMs, c.frameMs);
        EXPECT_EQ(rig.processor.frameMs(), c.storedFrameMs);
        // The padding is stored as given, even when negative.
        EXPECT_EQ(rig.processor.speechPadMs(), c.padMs);
        EXPECT_EQ(rig.processor.hangoverFrames(), c.hangover);
        // Speech, then exactly 1 + H quiet frames still count, the next does not.
        rig.frame(0.9f);
        // This loop runs H + 1 times. The first quiet frame enters speechEnding(0), and H more
        // reach speechEnding(H).
        for (int64_t i = 0; i <= c.hangover; ++i) ASSERT_TRUE(rig.frame(0.0f));
        EXPECT_FALSE(rig.frame(0.0f));
    }
}

TEST(VADProcessor, NotANumberChangesNothingButTheHangOverCount) {
    Rig rig;
    // NaN is not above the threshold, so silence stays silence.
    EXPECT_FALSE(rig.frame(NAN));
    EXPECT_EQ(rig.processor.state(), State::silence());
    rig.frame(0.9f);
    // In speech, NaN is not below the threshold either, so speech holds.
    EXPECT_TRUE(rig.frame(NAN));
    EXPECT_EQ(rig.processor.state(), State::speech());
    rig.frame(0.1f);
    // In the hang-over, NaN is not above the threshold, so it advances the count from 0 to 1 like
    // any quiet frame.
    EXPECT_TRUE(rig.frame(NAN));
    EXPECT_EQ(rig.processor.state(), State::speechEnding(1));
}

TEST(VADProcessor, ResetReturnsToSilenceAndResetsTheScorer) {
    int resets = 0;
    Rig rig(800, 32, &resets);
    std::vector<float> seen;
    // onProbability sees each raw score as the scorer returns it, in frame order.
    rig.processor.onProbability = [&](float p) { seen.push_back(p); };
    rig.frame(0.9f);
    rig.frame(0.3f);
    EXPECT_EQ(seen, (std::vector<float>{0.9f, 0.3f}));
    rig.processor.reset();
    EXPECT_EQ(rig.processor.state(), State::silence());
    EXPECT_EQ(resets, 1);
    // Two speechEnding states are equal only when their counts match.
    EXPECT_FALSE(State::speechEnding(3) == State::speechEnding(4));
    EXPECT_TRUE(State::silence() == State::silence());
}
