/*
 * Implements the shared frame bookkeeping and two clocks: one on Qt timers and one stepped by
 * hand. Each callAfter stores its work under an id in calls_ and returns a handle whose destructor
 * erases that id, which is how cancelling works. A call that has already run is erased before its
 * work starts. Handles hold a QPointer, so destroying one after its clock is gone does nothing.
 */
#include "Views/AnimationClock.hpp"

#include <QPointer>
#include <QTimerEvent>
#include <cmath>
#include <limits>

namespace sorvano {

class SystemCall final : public ScheduledCall {
public:
    SystemCall(SystemAnimationClock* clock, int id) : clock_(clock), id_(id) {}
    // When nothing is erased, the call already ran and its timer was already killed.
    ~SystemCall() override {
        if (clock_ && clock_->calls_.erase(id_) > 0) clock_->killTimer(id_);
    }

private:
    QPointer<SystemAnimationClock> clock_;
    int id_;
};

class ManualCall final : public ScheduledCall {
public:
    ManualCall(ManualAnimationClock* clock, long id) : clock_(clock), id_(id) {}
    ~ManualCall() override {
        if (clock_) clock_->calls_.erase(id_);
    }

private:
    QPointer<ManualAnimationClock> clock_;
    long id_;
};

// Only the first client starts frames; adding the same client again changes nothing.
void AnimationClock::holdFrames(const void* client) {
    const bool wasIdle = clients_.empty();
    clients_.insert(client);
    if (wasIdle) framesNeeded(true);
}

void AnimationClock::releaseFrames(const void* client) {
    // Frames stop only when the last held client is released.
    if (clients_.erase(client) > 0 && clients_.empty()) framesNeeded(false);
}

AnimationClock& AnimationClock::system() {
    static auto* clock = new SystemAnimationClock;  // lives as long as the GUI thread's event loop
    return *clock;
}

SystemAnimationClock::SystemAnimationClock() {
    elapsed_.start();
    frames_.setInterval(16);
    frames_.setTimerType(Qt::PreciseTimer);
    connect(&frames_, &QTimer::timeout, this, &AnimationClock::frame);
}

double SystemAnimationClock::now() const { return double(elapsed_.nsecsElapsed()) / 1e9; }

std::unique_ptr<ScheduledCall> SystemAnimationClock::callAfter(double seconds, std::function<void()> work) {
    // Negative delays clamp to 0 ms; 0.0165 s rounds to 17 ms.
    const int id = startTimer(std::max(0, int(std::lround(seconds * 1000))), Qt::PreciseTimer);
    calls_[id] = std::move(work);
    return std::make_unique<SystemCall>(this, id);
}

void SystemAnimationClock::framesNeeded(bool needed) {
    if (needed)
        frames_.start();
    else
        frames_.stop();
}

void SystemAnimationClock::timerEvent(QTimerEvent* event) {
    const auto call = calls_.find(event->timerId());
    if (call == calls_.end()) return;
    // Qt timers repeat, so the timer is killed and the entry erased before the work runs.
    killTimer(event->timerId());
    auto work = std::move(call->second);
    calls_.erase(call);
    work();
}

void ManualAnimationClock::advance(double seconds) {
    const double target = now_ + seconds;
    // Runs the earliest due call first, each at its own instant, including calls added by running
    // work. From 100, advance(1) with calls at 100.5 and 100.2 runs the 100.2 call first.
    for (;;) {
        auto due = calls_.end();
        for (auto it = calls_.begin(); it != calls_.end(); ++it)
            if (it->second.due <= target && (due == calls_.end() || it->second.due < due->second.due)) due = it;
        if (due == calls_.end()) break;
        now_ = std::max(now_, due->second.due);
        auto work = std::move(due->second.work);
        calls_.erase(due);
        work();
    }
    now_ = target;
    if (deliversFrames()) emit frame();
}

std::unique_ptr<ScheduledCall> ManualAnimationClock::callAfter(double seconds, std::function<void()> work) {
    const long id = next_++;
    calls_[id] = Call{now_ + std::max(0.0, seconds), std::move(work)};
    return std::make_unique<ManualCall>(this, id);
}

}  // namespace sorvano
