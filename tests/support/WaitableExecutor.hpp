#pragma once
// A main-thread executor for tests that need to see work arrive from other threads before it runs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "Shared/MainThreadExecutor.hpp"

namespace sorvano::test {

/// Collects posted work; the test thread runs it, or waits for it to arrive.
class WaitableExecutor final : public MainThreadExecutor {
public:
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        arrived_.notify_all();
    }
    /// Runs what has been posted so far.
    void pump() {
        while (auto work = take(false)) work();
    }
    /// Runs the oldest piece of work posted, if any.
    bool runOne() {
        auto work = take(false);
        if (work) work();
        return bool(work);
    }
    size_t pending() {
        std::lock_guard lock(mutex_);
        return work_.size();
    }
    /// Waits, running nothing, until `count` pieces of work are queued.
    void waitForPending(size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return work_.size() >= count; });
    }
    /// Runs posted work as it arrives until `done` holds after a run, then what was posted before it
    /// came true (a condition on another thread's state may hold before that work has run).
    void runUntil(const std::function<bool()>& done) {
        pump();
        while (!done()) take(true)();
        pump();
    }

private:
    std::function<void()> take(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) arrived_.wait(lock, [this] { return !work_.empty(); });
        if (work_.empty()) return {};
        auto work = std::move(work_.front());
        work_.pop_front();
        return work;
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> work_;
};

}  // namespace sorvano::test
