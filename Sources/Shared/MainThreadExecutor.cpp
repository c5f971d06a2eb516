/*
 * Implements both executors: ManualExecutor keeps posted work in a mutex-guarded deque until pump
 * runs it on the caller's thread, while ImmediateExecutor calls each job on the posting thread.
 */
#include "Shared/MainThreadExecutor.hpp"

namespace sorvano {

void ManualExecutor::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
}

size_t ManualExecutor::pump() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) return ran;
            next = std::move(work_.front());
            work_.pop_front();
        }
        // The job runs with the lock released, so it can post more work, which this same pump then
        // runs before returning.
        next();
        ++ran;
    }
}

size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return work_.size();
}

void ImmediateExecutor::post(std::function<void()> work) { work(); }

}  // namespace sorvano
