#pragma once
// Time sources: wall-clock instants and a monotonic clock, both replaceable in tests.

#include <atomic>
#include <mutex>

namespace sorvano {

class Clock {
public:
    virtual ~Clock() = default;
    /// Wall-clock seconds since 1970.
    virtual double now() const = 0;
    /// Monotonic seconds from an arbitrary origin; for durations and throttles.
    virtual double monotonic() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
    static SystemClock& shared();
};

/// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'000'000.0) : now_(start), monotonic_(start) {}
    double now() const override;
    double monotonic() const override;
    void advance(double seconds);
    void setNow(double seconds);

private:
    mutable std::mutex mutex_;
    double now_;
    double monotonic_;
};

/// Milliseconds elapsed on a monotonic clock since construction.
class Stopwatch {
public:
    explicit Stopwatch(const Clock& clock = SystemClock::shared()) : clock_(clock), start_(clock.monotonic()) {}
    double elapsedMs() const { return (clock_.monotonic() - start_) * 1000.0; }

private:
    const Clock& clock_;
    double start_;
};

}  // namespace sorvano
