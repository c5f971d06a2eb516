/*
 * Gathers reading functions into a Progress, whose read() samples all of them in one look. Both
 * waits look once per slice and restart a stall clock whenever any reading differs from the
 * previous look. firstLineFrom runs waitWhileProgressing with a pause that reads a pipe, and uses
 * the writer's processor time as its progress.
 */
#include "Progress.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace sorvano::test {

namespace {

using Clock = std::chrono::steady_clock;
// Limits are noticed only at these looks, so each one may run over by about a slice plus the time
// the readings themselves take.
constexpr auto slice = std::chrono::milliseconds(20);

}  // namespace

Progress& Progress::of(std::function<uint64_t()> reading) {
    readings_.push_back(std::move(reading));
    return *this;
}

Progress& Progress::process(pid_t pid, std::chrono::milliseconds step) {
    // Only whole steps count: with the 100 ms default, 250 ms and 290 ms both read 2. A step below
    // 1 ms becomes 1 ms, so the division is never by zero.
    return of([pid, step] { return static_cast<uint64_t>(processorTime(pid) / std::max(step, std::chrono::milliseconds(1))); });
}

Progress& Progress::file(std::filesystem::path path) {
    return of([path = std::move(path)] {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // A missing file reads 0, so the file's creation counts as a change.
        return error ? uint64_t{0} : static_cast<uint64_t>(size);
    });
}

Progress& Progress::with(const Progress& other) {
    readings_.insert(readings_.end(), other.readings_.begin(), other.readings_.end());
    return *this;
}

std::vector<uint64_t> Progress::read() const {
    std::vector<uint64_t> values;
    values.reserve(readings_.size());
    for (const auto& reading : readings_) values.push_back(reading());
    return values;
}

bool waitWhileProgressing(const std::function<bool()>& done, const Progress& progress, Patience patience,
                          const Pause& pause) {
    const auto start = Clock::now();
    auto lastChange = start;
    auto seen = progress.read();
    while (!done()) {
        if (pause)
            pause(slice);
        else
            std::this_thread::sleep_for(slice);
        const auto now = Clock::now();
        if (auto current = progress.read(); current != seen) {
            seen = std::move(current);
            lastChange = now;
        } else if (now - lastChange >= patience.stall) {
            // Asks done once more, so a target that finished during the last slice still counts as
            // a success.
            return done();
        }
        if (now - start >= patience.cap) return done();
    }
    return true;
}

bool waitUntilQuiet(const Progress& progress, std::chrono::milliseconds quiet, Patience patience) {
    const auto start = Clock::now();
    auto lastChange = start;
    auto seen = progress.read();
    for (;;) {
        std::this_thread::sleep_for(slice);
        const auto now = Clock::now();
        if (auto current = progress.read(); current != seen) {
            seen = std::move(current);
            lastChange = now;
        } else if (now - lastChange >= quiet) {
            return true;
        }
        if (now - start >= patience.cap) return false;
    }
}

std::chrono::milliseconds processorTime(pid_t pid) {
    if (pid <= 0) return {};
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces; the fields after it start with the state (field 3).
    const auto nameEnd = stat.rfind(')');
    // A process that is gone leaves nothing to read, so no ')' is found and the time is zero.
    if (nameEnd == std::string::npos) return {};
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Field 14 is user time and field 15 is system time, both in clock ticks.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stoull(field);
        if (number == 15) system = std::stoull(field);
    }
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticksPerSecond));
}

std::string firstLineFrom(int fd, pid_t writer) {
    std::string text;
    bool ended = false;
    const auto lineDone = [&] { return ended || text.find('\n') != std::string::npos; };
    // The pause waits up to a slice for the fd to become readable, then appends one read of at
    // most 256 bytes. End of file or a read error marks the stream ended, which ends the wait.
    waitWhileProgressing(lineDone, Progress().process(writer), {}, [&](std::chrono::milliseconds wait) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            ended = true;
        else
            text.append(buffer, static_cast<size_t>(n));
    });
    // Without a newline, npos keeps all the text that was read.
    return text.substr(0, text.find('\n'));
}

}  // namespace sorvano::test
