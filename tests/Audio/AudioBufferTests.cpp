/*
 * Checks AudioBuffer, a queue of float samples that hands out exact-size frames from its head. The
 * tests cover refused short or non-positive pops, when the consumed head gets compacted away,
 * draining and reset, and sample order between one writer thread and one reader.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "Audio/AudioBuffer.hpp"

using namespace sorvano;

namespace {

// Produces n consecutive values starting at from, so any lost, repeated or reordered sample breaks
// an equality check.
SampleArray ramp(size_t n, float from = 0) {
    SampleArray samples(n);
    std::iota(samples.begin(), samples.end(), from);
    return samples;
}

}  // namespace

TEST(AudioBuffer, HandsOutExactlyNSamplesOrNothing) {
    AudioBuffer buffer;
    EXPECT_FALSE(buffer.popFirst(0));
    EXPECT_FALSE(buffer.popFirst(-1));
    buffer.append(ramp(511));
    EXPECT_FALSE(buffer.popFirst(512));
    EXPECT_EQ(buffer.count(), 511);

    buffer.append(ramp(1, 511));
    auto frame = buffer.popFirst(512);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ramp(512));
    EXPECT_EQ(buffer.count(), 0);
}

TEST(AudioBuffer, CompactsOnlyOnceTheHeadIsFarIn) {
    AudioBuffer buffer;
    buffer.append(ramp(5000));
    for (int64_t taken = 1; taken <= 5000; ++taken) {
        auto one = buffer.popFirst(1);
        ASSERT_TRUE(one);
        ASSERT_EQ((*one)[0], float(taken - 1));
        ASSERT_EQ(buffer.count(), 5000 - taken);
        // With 5000 samples, the head index simply counts pops up to 4096. The 4097th pop
        // compacts, leaving the 903 unread samples starting at index 0.
        if (taken <= 4096) {
            ASSERT_EQ(buffer.headIndex(), taken) << "compacted too early";
        } else if (taken == 4097) {
            EXPECT_EQ(buffer.headIndex(), 0);
            EXPECT_EQ(buffer.storageCount(), 903);
        }
    }
}

TEST(AudioBuffer, DrainAndResetEmptyIt) {
    AudioBuffer buffer(1024);
    EXPECT_TRUE(buffer.drain().empty());
    buffer.append(ramp(10));
    ASSERT_TRUE(buffer.popFirst(3));
    EXPECT_EQ(buffer.drain(), ramp(7, 3));
    EXPECT_EQ(buffer.count(), 0);
    buffer.append(ramp(10));
    buffer.reset();
    EXPECT_EQ(buffer.count(), 0);
    EXPECT_EQ(buffer.headIndex(), 0);
    EXPECT_FALSE(buffer.popFirst(1));
}

TEST(AudioBuffer, KeepsOrderBetweenAWriterAndAReader) {
    AudioBuffer buffer;
    constexpr int batches = 2000;
    std::thread writer([&] {
        for (int i = 0; i < batches; ++i) buffer.append(ramp(100, float(i * 100)));
    });
    float expected = 0;
    while (expected < batches * 100) {
        if (auto frame = buffer.popFirst(64)) {
            for (float v : *frame) ASSERT_EQ(v, expected++);
        } else if (buffer.count() < 64 && expected + float(buffer.count()) >= batches * 100) {
            for (float v : buffer.drain()) ASSERT_EQ(v, expected++);
        }
    }
    writer.join();
}
