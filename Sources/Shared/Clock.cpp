/*
 * Implements the real clock from the standard chrono clocks, and a test clock whose two readings
 * sit behind one mutex and change only through advance and setNow.
 */
#include "Shared/Clock.hpp"

#include <chrono>

namespace sorvano {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

double ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

double ManualClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
    monotonic_ += seconds;
}

void ManualClock::setNow(double seconds) {
    std::lock_guard lock(mutex_);
    // Only wall time jumps; the monotonic reading stays where it was.
    now_ = seconds;
}

}  // namespace sorvano
