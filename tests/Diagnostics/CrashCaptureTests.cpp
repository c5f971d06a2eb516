/*
 * Drives CrashCapture end to end: each signal test forks a child that enables capture over a
 * temporary directory and then dies. The parent then builds a fresh CrashCapture over the same
 * directory, never calls enable on it, and uses it only to find, parse and purge what the child
 * left. The parse tests feed hand-written report text straight to the static parser to pin down
 * its header, key and number rules. The last test checks how an out-of-range time is rendered.
 */
#include "app/Diagnostics/CrashCapture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <stdexcept>

#include "CrashChild.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

using test::TempDir;

// Each case gets its own temporary directory, so the single-file count below sees only that case's
// report.
TEST(CrashCaptureTest, EachFatalSignalLeavesOneReadableReport) {
    struct Case {
        const char* name;
        test::CrashKind kind;
        int signal;
    };
    for (const Case& c : {Case{"segv", test::CrashKind::segv, SIGSEGV}, Case{"abort", test::CrashKind::abort, SIGABRT},
                          Case{"bus", test::CrashKind::bus, SIGBUS}, Case{"fpe", test::CrashKind::fpe, SIGFPE}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int status = test::runCrashingChild([&] {
            CrashCapture capture({dir.path()});
            // A failed enable ends the child with exit status 3 instead of a signal, so the
            // WIFSIGNALED assertion below reports it rather than a missing report.
            if (!capture.enable()) ::_exit(3);
            test::crash(c.kind);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << status;
        // The child must end by the same signal the crash produced, not by a normal exit after the
        // report was written.
        EXPECT_EQ(WTERMSIG(status), c.signal);

        CrashCapture capture({dir.path()});
        ASSERT_TRUE(capture.hasPendingReport());
        // Report and folder must be owner-only: 0600 for the file, 0700 for the directory.
        EXPECT_EQ(sorvano::test::fileMode(capture.pendingReportPath()), 0600u);
        EXPECT_EQ(sorvano::test::fileMode(capture.reportsDirectory()), 0700u);
        CrashReport report = CrashCapture::parse(capture.loadPendingReportData());
        EXPECT_EQ(report.signalName, crashSignalName(c.signal));
        EXPECT_EQ(report.signalNumber, c.signal);
        // No noteUncaughtException call happened in this child, so the report carries no exception
        // fields.
        EXPECT_FALSE(report.hasExceptionInformation());
        EXPECT_FALSE(report.backtrace.empty());
        EXPECT_GT(report.processId, 0);
        EXPECT_GT(report.crashedAt, 1'600'000'000);
        // Only the segv case writes to a real unmapped page, so only it is required to record a
        // fault address, written in hex with a 0x prefix.
        if (c.kind == test::CrashKind::segv) {
            ASSERT_TRUE(report.faultAddress.has_value());
            EXPECT_EQ(report.faultAddress->rfind("0x", 0), 0u);
        }
        // Only the finished report remains: the temporary file was renamed into place.
        EXPECT_EQ(std::distance(fs::directory_iterator(capture.reportsDirectory()), fs::directory_iterator()), 1);

        // After a purge, a second check finds nothing and loading yields an empty optional.
        EXPECT_TRUE(capture.purgePendingReport());
        EXPECT_FALSE(capture.hasPendingReport());
        EXPECT_FALSE(capture.loadPendingReportData().has_value());
    }
}

// The terminate handler notes the exception before aborting, so the SIGABRT report carries it; the
// reason holds a newline and a backslash to show both survive the line-based report format.
TEST(CrashCaptureTest, UncaughtExceptionNotedBeforeAbortIsInTheReport) {
    TempDir dir;
    int status = test::runCrashingChild([&] {
        CrashCapture capture({dir.path()});
        capture.enable();
        std::set_terminate([] {
            CrashCapture::noteUncaughtException("std::runtime_error", "first line\nsecond \\ line");
            std::abort();
        });
        // throwUncaught throws on another thread, so no test-framework catch reaches it and
        // std::terminate runs the handler above.
        test::throwUncaught("unused");
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    CrashCapture capture({dir.path()});
    CrashReport report = CrashCapture::parse(capture.loadPendingReportData());
    EXPECT_EQ(report.signalName, "SIGABRT");
    ASSERT_TRUE(report.hasExceptionInformation());
    EXPECT_EQ(*report.exceptionName, "std::runtime_error");
    EXPECT_EQ(report.exceptionReason, "first line\nsecond \\ line");

    // Rendered labels are padded to one column, and the backtrace section starts with frame 0.
    std::string text = CrashCapture::renderText(report);
    EXPECT_NE(text.find("Signal:           SIGABRT (6)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exception Type:   std::runtime_error"), std::string::npos) << text;
    EXPECT_NE(text.find("Backtrace:\n0  "), std::string::npos) << text;
}

// A child that enables capture and then exits normally leaves no report, and purging when there is
// nothing to purge still returns true.
TEST(CrashCaptureTest, NoCrashNoReport) {
    TempDir dir;
    int status = test::runCrashingChild([&] {
        CrashCapture capture({dir.path()});
        capture.enable();
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    CrashCapture capture({dir.path()});
    EXPECT_FALSE(capture.hasPendingReport());
    EXPECT_TRUE(capture.purgePendingReport());
}

// Each input must throw CrashReportParseError: no data, no header, a missing signal key, a line
// without a colon, a non-numeric number and one too large for 64 bits.
TEST(CrashCaptureTest, ParseRejectsWhatIsNotAReport) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
    };
    for (const Case& c : {Case{"absent", std::nullopt}, Case{"empty", std::string()},
                          Case{"other file", std::string("{\"hello\": 1}\n")},
                          Case{"no signal", std::string("Sorvano crash report 1\nprocess-id: 12\nbacktrace:\nend\n")},
                          Case{"garbled line", std::string("Sorvano crash report 1\nsignal SIGSEGV\n")},
                          Case{"bad number", std::string("Sorvano crash report 1\nsignal: SIGSEGV\nsignal-number: x1\n")},
                          Case{"number past 64 bits",
                               std::string("Sorvano crash report 1\nsignal: SIGSEGV\nsignal-number: 99999999999999999999\n")}}) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(CrashCapture::parse(c.data), CrashReportParseError);
    }
}

// A report cut off inside the backtrace, with no end line or final newline, still parses, and an
// unknown key is skipped.
TEST(CrashCaptureTest, ParseToleratesATruncatedBacktraceAndUnknownKeys) {
    CrashReport report = CrashCapture::parse(std::string(
        "Sorvano crash report 1\nsignal: SIGILL\nsignal-number: 4\nfuture-key: 1\nbacktrace:\nframe one\nframe two"));
    EXPECT_EQ(report.signalName, "SIGILL");
    EXPECT_EQ(report.backtrace, (std::vector<std::string>{"frame one", "frame two"}));
}

// Times too large in magnitude to render, including one that does not fit in 64 bits, are read as
// 0 and shown as the Unix epoch.
TEST(CrashCaptureTest, ACrashTimeOutOfRangeRendersAsTheEpoch) {
    for (const char* time : {"9223372036854775807", "-9223372036854775807", "99999999999999999999"}) {
        SCOPED_TRACE(time);
        CrashReport report = CrashCapture::parse(
            "Sorvano crash report 1\nsignal: SIGSEGV\nsignal-number: 11\ntime: " + std::string(time) + "\n");
        EXPECT_EQ(report.crashedAt, 0);
        EXPECT_NE(CrashCapture::renderText(report).find("Date/Time:        1970-01-01T00:00:00Z"), std::string::npos);
    }
}

}  // namespace
}  // namespace sorvano
