/*
 * Records fatal signals as a small text report that a later run can read, parse and render.
 * `enable` prepares everything the signal handler needs ahead of time: the private report
 * directory, the report path and process name in fixed global buffers, a loaded unwinder, an
 * alternate signal stack, and a handler for each fatal signal. `noteUncaughtException` fills
 * further buffers that the handler includes if they are set. On a fatal signal, the first thread
 * to claim the handler writes "key: value" lines and a backtrace to a temporary file, renames it
 * into place, and re-raises the signal with its default action. `parse` reverses that format into
 * a `CrashReport`, and `renderText` formats one for display.
 */
#include "app/Diagnostics/CrashCapture.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <sstream>

#include "Shared/Files.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

// `parse` rejects any report whose first line is not exactly this text.
constexpr const char* kReportHeader = "Sorvano crash report 1";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAlternateStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;
constexpr int64_t kLargestExactSecond = int64_t{1} << 53;

// Everything the handler reads is prepared beforehand in fixed buffers: it may not allocate.
char gReportPath[PATH_MAX];
char gProcessName[64];
char gExceptionName[512];
char gExceptionReason[4096];
std::atomic<bool> gHasException{false};
std::atomic<bool> gHasExceptionReason{false};
// Holds the thread id of the thread writing the report, or 0 while no thread has claimed it.
std::atomic<pid_t> gHandlingThread{0};
std::atomic<bool> gInstalled{false};

const char* signalNameLiteral(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        default: return nullptr;
    }
}

/// Appends to a file descriptor with async-signal-safe calls only.
class SignalSafeWriter {
public:
    explicit SignalSafeWriter(int fd) : fd_(fd) {}

    SignalSafeWriter& text(const char* s) {
        size_t n = 0;
        while (s[n] != '\0') ++n;
        raw(s, n);
        return *this;
    }
    SignalSafeWriter& decimal(long long value) {
        char digits[24];
        int i = sizeof(digits);
        // Negates in unsigned arithmetic so the most negative long long also works. For -42 the
        // digits "42" are filled from the end, then '-' is prepended.
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        do {
            digits[--i] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) digits[--i] = '-';
        raw(digits + i, sizeof(digits) - i);
        return *this;
    }
    // Always prints every nibble: on a 64-bit build 255 becomes "0x00000000000000ff".
    SignalSafeWriter& hex(uintptr_t value) {
        char digits[2 + 2 * sizeof(uintptr_t)];
        digits[0] = '0';
        digits[1] = 'x';
        for (size_t i = 0; i < 2 * sizeof(uintptr_t); ++i) {
            unsigned nibble = (value >> (4 * (2 * sizeof(uintptr_t) - 1 - i))) & 0xF;
            digits[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
        }
        raw(digits, sizeof(digits));
        return *this;
    }

private:
    // Loops over partial writes and retries on EINTR. Any other error drops the rest of the text
    // silently, since a handler has nowhere to report it.
    void raw(const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    int fd_;
};

bool carriesFaultAddress(int signalNumber) {
    return signalNumber == SIGSEGV || signalNumber == SIGBUS || signalNumber == SIGILL || signalNumber == SIGFPE;
}

void writeReport(int signalNumber, const siginfo_t* info) {
    if (gReportPath[0] == '\0') return;
    char temporaryPath[PATH_MAX + 32];
    size_t length = 0;
    while (gReportPath[length] != '\0' && length < PATH_MAX) {
        temporaryPath[length] = gReportPath[length];
        ++length;
    }
    const char suffix[] = ".writing";
    // sizeof includes the terminator, so the NUL is copied too. `enable` keeps the path at least
    // 16 bytes under PATH_MAX, leaving room for the suffix.
    for (size_t i = 0; i < sizeof(suffix); ++i) temporaryPath[length + i] = suffix[i];

    int fd = ::open(temporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    SignalSafeWriter out(fd);
    out.text(kReportHeader).text("\n");
    const char* name = signalNameLiteral(signalNumber);
    out.text("signal: ");
    if (name) {
        out.text(name);
    } else {
        out.text("SIG").decimal(signalNumber);
    }
    out.text("\n");
    out.text("signal-number: ").decimal(signalNumber).text("\n");
    if (info) {
        out.text("signal-code: ").decimal(info->si_code).text("\n");
        if (carriesFaultAddress(signalNumber)) {
            out.text("fault-address: ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).text("\n");
        }
    }
    out.text("process-id: ").decimal(::getpid()).text("\n");
    out.text("process-name: ").text(gProcessName).text("\n");
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out.text("time: ").decimal(now.tv_sec).text("\n");
    if (gHasException.load(std::memory_order_acquire)) {
        out.text("exception-type: ").text(gExceptionName).text("\n");
        if (gHasExceptionReason.load(std::memory_order_acquire)) {
            out.text("exception-reason: ").text(gExceptionReason).text("\n");
        }
    }
    out.text("backtrace:\n");
    void* frames[kMaxFrames];
    // Only the thread that took the signal is unwound. backtrace_symbols_fd writes one line per
    // frame straight to the file without allocating.
    int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    out.text("end\n");
    ::fsync(fd);
    ::close(fd);
    ::rename(temporaryPath, gReportPath);
}

[[noreturn]] void dieWithSignal(int signalNumber) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);
}

void onFatalSignal(int signalNumber, siginfo_t* info, void*) {
    auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    // Exactly one thread wins the exchange and writes the report. A losing thread parks until the
    // winner ends the process.
    if (!gHandlingThread.compare_exchange_strong(expected, self)) {
        // Another thread is already writing the report and will end the process; a second
        // fault on the writing thread itself ends it here.
        if (expected != self) {
            for (;;) ::pause();
        }
        dieWithSignal(signalNumber);
    }
    writeReport(signalNumber, info);
    dieWithSignal(signalNumber);
}

void installAlternateStack() {
    thread_local bool installed = false;
    if (installed) return;
    stack_t current {};
    // An enabled alternate stack that is already large enough is kept as it is. This applies per
    // thread, and only the thread calling `enable` gets one here.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAlternateStackSize) {
        installed = true;
        return;
    }
    // Kept for the life of the thread: the kernel uses it whenever a fatal signal arrives.
    static thread_local char* memory = new char[kAlternateStackSize];
    stack_t stack {};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    stack.ss_flags = 0;
    // With SA_ONSTACK the handler runs on this stack, so a fault caused by stack exhaustion can
    // still write its report.
    if (::sigaltstack(&stack, nullptr) == 0) installed = true;
}

/// Copies with backslash, line feed and carriage return escaped, cut short at a character boundary.
void copyEscaped(std::string_view text, char* buffer, size_t capacity) {
    size_t used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        const char* escape = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        size_t needed = escape ? 2 : 1;
        if (!escape) {
            // Keep a UTF-8 sequence whole or leave it out.
            auto lead = static_cast<unsigned char>(c);
            if (lead >= 0xC0) needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        }
        // The +1 keeps room for the terminator. With a capacity of 64, at most 63 bytes are
        // written, and a 3-byte sequence that would end past that is left out entirely.
        if (used + needed + 1 > capacity) break;
        if (escape) {
            buffer[used++] = escape[0];
            buffer[used++] = escape[1];
        } else {
            for (size_t k = 0; k < needed && i < text.size(); ++k) buffer[used++] = text[i++];
            // Steps back one because the inner loop has already moved i past the sequence and the
            // outer loop will advance again.
            --i;
        }
    }
    buffer[used] = '\0';
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Reverses `copyEscaped`: "\n" and "\r" become line breaks, any other escaped character
        // stands for itself, and a lone trailing backslash is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<int64_t> parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    bool negative = text.front() == '-';
    size_t i = negative ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // The report is a file on disk; a number too long for 64 bits makes the line malformed
        // rather than overflowing.
        if (value > (std::numeric_limits<int64_t>::max() - (text[i] - '0')) / 10) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

void readProcessName() {
    std::string name = "unknown";
    if (auto comm = readWholeFile("/proc/self/comm")) {
        while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
        if (!comm->empty()) name = *comm;
    }
    copyEscaped(name, gProcessName, sizeof(gProcessName));
}

}  // namespace

std::string crashSignalName(int signalNumber) {
    if (const char* name = signalNameLiteral(signalNumber)) return name;
    return "SIG" + std::to_string(signalNumber);
}

CrashCapture::CrashCapture(CrashCaptureConfiguration configuration)
    : reportsDirectory_(configuration.basePath / "CrashReports") {}

bool CrashCapture::enable() {
    try {
        ensurePrivateDirectory(reportsDirectory_.parent_path());
        ensurePrivateDirectory(reportsDirectory_);
    } catch (const std::exception&) {
        return false;
    }
    std::string path = pendingReportPath().string();
    // A path this long would leave no room for the ".writing" suffix in the handler's fixed
    // buffer.
    if (path.size() >= PATH_MAX - 16) return false;
    readProcessName();
    // The first call of backtrace() loads the unwinder; do it here, not inside a handler.
    void* frames[4];
    ::backtrace(frames, 4);
    // Copies the terminator too. Each call overwrites the path, while the handlers themselves are
    // installed once per process through `gInstalled`.
    std::memcpy(gReportPath, path.c_str(), path.size() + 1);

    installAlternateStack();
    if (!gInstalled.exchange(true)) {
        for (int signalNumber : kFatalSignals) {
            struct sigaction action {};
            action.sa_sigaction = onFatalSignal;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(signalNumber, &action, nullptr);
        }
    }
    return true;
}

bool CrashCapture::hasPendingReport() const {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable directory read as no report instead of
    // throwing.
    return fs::is_regular_file(pendingReportPath(), ec);
}

std::optional<std::string> CrashCapture::loadPendingReportData() const {
    return readWholeFile(pendingReportPath());
}

bool CrashCapture::purgePendingReport() {
    std::error_code ec;
    // Removing a file that is not there sets no error, so purging twice still reports success.
    fs::remove(pendingReportPath(), ec);
    return !ec;
}

void CrashCapture::noteUncaughtException(std::string_view typeName, std::optional<std::string_view> reason) {
    copyEscaped(typeName, gExceptionName, sizeof(gExceptionName));
    if (reason) copyEscaped(*reason, gExceptionReason, sizeof(gExceptionReason));
    // The text is copied before these release stores and the handler loads the flags with acquire,
    // so a set flag means the buffer is complete. The reason flag is stored before the flag that
    // makes the handler read either one.
    gHasExceptionReason.store(reason.has_value(), std::memory_order_release);
    gHasException.store(true, std::memory_order_release);
}

CrashReport CrashCapture::parse(const std::optional<std::string>& data) {
    if (!data) throw CrashReportParseError("no report data");
    std::istringstream in(*data);
    std::string line;
    if (!std::getline(in, line) || line != kReportHeader) {
        throw CrashReportParseError("not a crash report (unrecognised header)");
    }
    CrashReport report;
    bool sawSignal = false;
    bool inBacktrace = false;
    while (std::getline(in, line)) {
        if (inBacktrace) {
            // Lines after "end" are ignored. A report cut off before "end" keeps every remaining
            // line as a frame.
            if (line == "end") break;
            report.backtrace.push_back(line);
            continue;
        }
        if (line == "backtrace:") {
            inBacktrace = true;
            continue;
        }
        auto colon = line.find(": ");
        // Every line outside the backtrace must hold ": "; keys that are not recognised are
        // skipped without error.
        if (colon == std::string::npos) throw CrashReportParseError("malformed line in crash report");
        std::string_view key(line.data(), colon);
        std::string_view value(line.data() + colon + 2, line.size() - colon - 2);
        if (key == "signal") {
            if (value.empty()) throw CrashReportParseError("empty signal name in crash report");
            report.signalName = std::string(value);
            sawSignal = true;
        } else if (key == "signal-number") {
            auto number = parseInteger(value);
            if (!number) throw CrashReportParseError("malformed signal number in crash report");
            // Only the signal number is strict. A malformed code, process id or time falls back to
            // 0 instead.
            report.signalNumber = static_cast<int>(*number);
        } else if (key == "signal-code") {
            report.signalCode = static_cast<int>(parseInteger(value).value_or(0));
        } else if (key == "fault-address") {
            report.faultAddress = std::string(value);
        } else if (key == "process-id") {
            report.processId = parseInteger(value).value_or(0);
        } else if (key == "process-name") {
            report.processName = unescape(value);
        } else if (key == "time") {
            // Only times a double holds exactly can be rendered; anything beyond is no real crash time.
            auto seconds = parseInteger(value).value_or(0);
            // With 2^53 as the limit, a time written as 9007199254740993 is stored as 0.
            report.crashedAt = seconds >= -kLargestExactSecond && seconds <= kLargestExactSecond ? seconds : 0;
        } else if (key == "exception-type") {
            report.exceptionName = unescape(value);
        } else if (key == "exception-reason") {
            report.exceptionReason = unescape(value);
        }
    }
    if (!sawSignal) throw CrashReportParseError("crash report names no signal");
    return report;
}

std::string CrashCapture::renderText(const CrashReport& report) {
    std::ostringstream out;
    out << "Process:          " << report.processName << " [" << report.processId << "]\n";
    out << "Date/Time:        " << iso8601(static_cast<double>(report.crashedAt)) << "\n";
    out << "Signal:           " << report.signalName << " (" << report.signalNumber << "), code "
        << report.signalCode << "\n";
    if (report.faultAddress) out << "Fault Address:    " << *report.faultAddress << "\n";
    if (report.exceptionName) {
        out << "Exception Type:   " << *report.exceptionName << "\n";
        if (report.exceptionReason) out << "Exception Reason: " << *report.exceptionReason << "\n";
    }
    out << "\nBacktrace:\n";
    for (size_t i = 0; i < report.backtrace.size(); ++i) {
        // Frames are numbered from 0 in the order the handler wrote them.
        out << i << "  " << report.backtrace[i] << "\n";
    }
    return out.str();
}

}  // namespace sorvano
