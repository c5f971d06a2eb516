#pragma once
// Crash capture: fatal-signal handlers that leave a report for the next launch, and the
// operations that read, parse, render and purge that report.
//
// The handlers run on an alternate stack and use async-signal-safe calls only. The report is
// written to a temporary file and renamed into place, so a report either exists whole or not at
// all. An uncaught C++ exception reaches the report through noteUncaughtException(), called by the
// terminate hook before it aborts; the SIGABRT handler then writes the exception into the report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvano {

namespace fs = std::filesystem;

struct CrashCaptureConfiguration {
    /// The application's data folder; reports live in its "CrashReports" subfolder.
    fs::path basePath;
};

/// A crash report as read back at the next launch.
struct CrashReport {
    std::string signalName;  // "SIGSEGV", "SIGABRT", ...
    int signalNumber = 0;
    int signalCode = 0;
    std::optional<std::string> faultAddress;  // "0x..." for faults that carry one
    int64_t processId = 0;
    std::string processName;
    int64_t crashedAt = 0;  // seconds since 1970
    std::optional<std::string> exceptionName;
    std::optional<std::string> exceptionReason;
    std::vector<std::string> backtrace;

    bool hasExceptionInformation() const { return exceptionName.has_value(); }
};

class CrashReportParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CrashCapture {
public:
    explicit CrashCapture(CrashCaptureConfiguration configuration);

    /// Installs the fatal-signal handlers for this process (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
    /// SIGABRT), with an alternate stack for the calling thread. The last capture enabled in a
    /// process decides where reports go. Returns false when the reports folder cannot be made.
    bool enable();

    bool hasPendingReport() const;
    /// The pending report's bytes, or nothing when there is none or it cannot be read.
    std::optional<std::string> loadPendingReportData() const;
    /// Removes the pending report. Returns false when a report was there and could not be removed.
    bool purgePendingReport();

    /// Throws CrashReportParseError when the bytes are absent or not a report.
    static CrashReport parse(const std::optional<std::string>& data);
    /// The report as readable text: a header block, the exception if any, then the frames.
    static std::string renderText(const CrashReport& report);

    /// Remembers an uncaught exception for the report that the coming abort writes.
    static void noteUncaughtException(std::string_view typeName, std::optional<std::string_view> reason);

    const fs::path& reportsDirectory() const { return reportsDirectory_; }
    fs::path pendingReportPath() const { return reportsDirectory_ / "pending.crash"; }

private:
    fs::path reportsDirectory_;
};

/// The readable name of a fatal signal ("SIGSEGV"), "SIG<number>" for others.
std::string crashSignalName(int signalNumber);

}  // namespace sorvano
