// The tests' waits on slow targets (tests/support/Progress.hpp): they go on for as long as their
// target gets on, however long that is, and give up once it has stood still for their stall limit.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "Progress.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

using namespace std::chrono_literals;

// The pause stands for the time between two looks: the target's log grows by a byte there, or does
// not. With no stall allowed at all, a wait goes on only while every look finds the log grown, so
// what a row expects does not depend on how fast the machine is.
TEST(ProgressWait, GoesOnExactlyWhileTheTargetShowsProgress) {
    test::TempDir dir;
    const auto log = dir / "target.log";
    struct Row {
        const char* label;
        int grows;         // pauses in which the log grows
        uintmax_t done;    // the log's size that ends the wait
        test::Patience patience;
        bool waitedFor;
    };
    const std::vector<Row> rows{
        {"grows until it is done", 100, 100, {.stall = 0ms}, true},
        {"stands still halfway", 50, 100, {.stall = 0ms}, false},
        {"stands still from the start", 0, 100, {.stall = 0ms}, false},
        {"already done", 0, 0, {.stall = 0ms}, true},
        {"grows for ever, never done: the cap ends it", std::numeric_limits<int>::max(),
         std::numeric_limits<uintmax_t>::max(), {.stall = 0ms, .cap = 200ms}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::ofstream(log, std::ios::trunc).close();
        int pauses = 0;
        const auto grow = [&](std::chrono::milliseconds) {
            if (pauses++ < row.grows) std::ofstream(log, std::ios::app) << 'x';
        };
        EXPECT_EQ(test::waitWhileProgressing([&] { return std::filesystem::file_size(log) >= row.done; },
                                             test::Progress().file(log), row.patience, grow),
                  row.waitedFor);
    }
}

// A process's own work counts as progress where it shows nothing else: one that computes is waited
// for, one that stands still (stopped here, as a machine busy elsewhere may leave it) is given up on.
TEST(ProgressWait, AProcessGetsOnWhileItUsesTheProcessor) {
    test::TempDir dir;
    const pid_t busy = test::spawnProcess({"sh", "-c", "while :; do :; done"}, {}, dir / "busy.log");
    ASSERT_GT(busy, 0);
    const auto used = [&] { return test::processorTime(busy); };
    EXPECT_TRUE(test::waitWhileProgressing([&] { return used() >= 500ms; }, test::Progress().process(busy)));
    ::kill(busy, SIGSTOP);
    const auto stoppedAfter = used();
    EXPECT_FALSE(test::waitWhileProgressing([&] { return used() >= stoppedAfter + 1s; },
                                            test::Progress().process(busy), {.stall = 1s}));
    ::kill(busy, SIGCONT);
    test::stopProcess(busy);
    EXPECT_EQ(test::processorTime(busy), 0ms) << "nothing is read of a process that is gone";
}

}  // namespace
}  // namespace sorvano
