/*
 * Tests SpeechSegmenter, which gathers the samples of frames flagged as speech into a stretch. The
 * stretch is handed out as a segment when a non-speech frame closes it, when flush is called, or
 * when it outgrows the buffer limit. Stretches shorter than the minimum are dropped when they
 * close. A cut at the buffer limit ignores that minimum and leaves the stretch open. Frames here
 * are 512 samples at 16 kHz, so each lasts 32 ms, and the limits below are worked out in samples
 * from that.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VAD/SpeechSegmenter.hpp"

using namespace sorvano;

namespace {

// By default a frame has 512 samples at 16 kHz, which is 32 ms, stamped with its start time t.
AudioChunk frame(double t, float value = 0.1f, size_t n = 512) { return AudioChunk{SampleArray(n, value), 16000, t}; }

// Feeds `count` speech frames 32 ms apart starting at `t`; returns the time after them.
double speak(SpeechSegmenter& segmenter, int count, double t = 10.0, std::optional<SpeechSegment>* cut = nullptr) {
    // t advances by one frame length per frame, so the returned t is the start time of the frame
    // that would come next.
    for (int i = 0; i < count; ++i, t += 0.032) {
        auto segment = segmenter.process(frame(t), true);
        // With a cut pointer, any segment is kept for the caller. Without one, every segment fed
        // this way is a failure.
        if (segment && cut) *cut = segment;
        else EXPECT_FALSE(segment) << "unexpected segment at frame " << i;
    }
    return t;
}

}  // namespace

TEST(SpeechSegmenter, DropsStretchesShorterThanTheMinimum) {
    // At 16 kHz, 250 ms is 4000 samples, and 300 seconds is 4,800,000 samples.
    SpeechSegmenter segmenter(250, 300);
    double t = speak(segmenter, 7);  // 3584 samples < 4000
    // This silent frame closes the stretch, but 3584 samples are under the 4000-sample minimum, so
    // it is dropped.
    EXPECT_FALSE(segmenter.process(frame(t, 0), false));
    EXPECT_FALSE(segmenter.isInSpeech());

    t = speak(segmenter, 8, 20.0);  // 4096 samples
    auto segment = segmenter.process(frame(t, 0.0f), false);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->samples.size(), 4096u);
    EXPECT_DOUBLE_EQ(segment->startTime, 20.0);
    EXPECT_DOUBLE_EQ(segment->endTime, t);  // the closing frame's time; its samples are not included
    // Only the speech frames' samples, all 0.1, are in the segment; the closing frame's zeros are
    // not.
    for (float v : segment->samples) ASSERT_EQ(v, 0.1f);
    // With no stretch open, a further silent frame yields nothing.
    EXPECT_FALSE(segmenter.process(frame(t + 1, 0), false));
}

TEST(SpeechSegmenter, CutsAnOverlongStretchAndKeepsItOpen) {
    SpeechSegmenter segmenter(250, 300);
    std::optional<SpeechSegment> cut;
    // 9375 × 512 is exactly 300 s × 16000, so reaching the limit does not cut; only going past it
    // does.
    double t = speak(segmenter, 9375, 0.0, &cut);  // exactly 4,800,000 samples: no cut yet
    EXPECT_FALSE(cut);
    t = speak(segmenter, 1, t, &cut);
    ASSERT_TRUE(cut);
    // The cut carries every buffered sample, including the frame that went over the limit.
    EXPECT_EQ(cut->samples.size(), 4'800'512u);
    EXPECT_DOUBLE_EQ(cut->startTime, 0.0);
    // endTime is the start time of the frame that caused the cut; speak has already moved t one
    // frame further on.
    EXPECT_DOUBLE_EQ(cut->endTime, t - 0.032);
    // After the cut the stretch stays open with an empty buffer, and later frames start a new
    // count.
    EXPECT_TRUE(segmenter.isInSpeech());

    // The cut ignores the minimum; what follows does not: 1536 samples are too few to flush.
    speak(segmenter, 3, t);
    // Three frames after the cut hold 1536 samples, under the 4000 minimum, so flush gives nothing
    // and still closes the stretch.
    EXPECT_FALSE(segmenter.flush(16000));
    EXPECT_FALSE(segmenter.isInSpeech());
}

TEST(SpeechSegmenter, StoresAtLeastOneSecondOfBuffer) {
    // A buffer limit under one second, or NaN, is raised to one second. The minimum speech length
    // is stored as given, even when negative.
    EXPECT_EQ(SpeechSegmenter(250, 0.5).maxBufferedSeconds(), 1.0);
    EXPECT_EQ(SpeechSegmenter(250, NAN).maxBufferedSeconds(), 1.0);
    EXPECT_EQ(SpeechSegmenter(250, 300).maxBufferedSeconds(), 300.0);
    EXPECT_EQ(SpeechSegmenter(-5, 300).minSpeechMs(), -5);

    // With one second, the 32nd frame (16384 samples) cuts.
    SpeechSegmenter segmenter(250, 0.5);
    std::optional<SpeechSegment> cut;
    speak(segmenter, 31, 0.0, &cut);
    EXPECT_FALSE(cut);
    speak(segmenter, 1, 1.0, &cut);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->samples.size(), 16384u);
}

TEST(SpeechSegmenter, FlushHandsOutTheOpenStretchEndingNow) {
    // The manual clock reads 5000, and flush uses it as the end time of the segment it hands out.
    ManualClock clock(5000);
    SpeechSegmenter segmenter(250, 300, clock);
    EXPECT_FALSE(segmenter.flush(16000));  // nothing open

    // A single speech frame of 3000 samples opens a stretch that is too short to hand out.
    segmenter.process(frame(100, 0.1f, 3000), true);
    EXPECT_FALSE(segmenter.flush(16000));  // 3000 < 4000, and the stretch is gone
    EXPECT_FALSE(segmenter.isInSpeech());
    EXPECT_FALSE(segmenter.flush(16000));

    speak(segmenter, 10, 200.0);
    auto segment = segmenter.flush(16000);
    ASSERT_TRUE(segment);
    // Ten frames hold 5120 samples, which is at least the 4000 minimum, so flush hands them out.
    EXPECT_EQ(segment->samples.size(), 5120u);
    EXPECT_DOUBLE_EQ(segment->startTime, 200.0);
    // The end time comes from the clock at flush, not from the last frame's time stamp.
    EXPECT_DOUBLE_EQ(segment->endTime, 5000.0);
    EXPECT_EQ(segment->sampleRate, 16000);
}

TEST(SpeechSegmenter, ResetDropsTheOpenStretch) {
    SpeechSegmenter segmenter(250, 300);
    speak(segmenter, 20);
    segmenter.reset();
    EXPECT_FALSE(segmenter.isInSpeech());
    EXPECT_FALSE(segmenter.process(frame(50, 0), false));
    EXPECT_FALSE(segmenter.flush(16000));
    // A default-made segment has no samples and no times, so its duration is 0.
    EXPECT_EQ(SpeechSegment{}.duration(), 0.0);
}
