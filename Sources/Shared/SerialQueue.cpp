/*
 * Runs a SerialQueue's jobs on one worker thread. The worker shares a reference-counted State with
 * the timer threads of delayed jobs, so both can outlive the queue object. async appends under the
 * mutex and wakes the worker, and asyncAfter starts a detached thread per job that waits out the
 * delay or the stop signal. The destructor sets stopping, wakes every waiter, then joins the
 * worker, or detaches it when called from the worker itself.
 */
#include "Shared/SerialQueue.hpp"

#include <pthread.h>

#include "Shared/Logger.hpp"

namespace sorvano {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->label = label_;
    // Held while the worker starts, so workerId is stored before the worker can take the mutex and
    // run anything.
    std::lock_guard lock(state_->mutex);
    worker_ = std::thread([state = state_] { run(state); });
    state_->workerId = worker_.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // Delayed jobs are abandoned; their timers wake up and leave.
    state_->delayedCv.notify_all();
    state_->cv.notify_all();
    if (!worker_.joinable()) return;
    // Destroyed from one of its own jobs, the queue cannot join its own thread; the detached
    // worker drains the remaining jobs and exits, kept alive by its share of State.
    if (isCurrent())
        worker_.detach();
    else
        worker_.join();
}

void SerialQueue::async(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->cv.notify_all();
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, Job job) {
    std::lock_guard lock(state_->mutex);
    // Once stopping has begun, a delayed job is dropped at once.
    if (state_->stopping) return;
    ++state_->delayedPending;
    std::thread([state = state_, delay, job = std::move(job)]() mutable {
        std::unique_lock lock(state->mutex);
        // The wait ends early when stopping is set, and the job is then discarded instead of
        // queued.
        bool stopped = state->delayedCv.wait_for(lock, delay, [&] { return state->stopping; });
        if (!stopped) state->jobs.push_back(std::move(job));
        --state->delayedPending;
        state->cv.notify_all();
    }).detach();
}

void SerialQueue::waitUntilIdle() {
    // On the worker, nothing queued earlier can run until the current job returns, so the call
    // returns at once instead of waiting.
    if (isCurrent()) return;
    sync([] {});
}

bool SerialQueue::isCurrent() const { return state_->workerId == std::this_thread::get_id(); }

void SerialQueue::run(const std::shared_ptr<State>& state) {
    // The system limits thread names to 15 bytes plus the terminator, so longer labels are cut
    // here.
    pthread_setname_np(pthread_self(), state->label.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return !state->jobs.empty() || state->stopping; });
            // Returns only once stopping is set and the deque is empty, so jobs queued before the
            // stop still run.
            if (state->jobs.empty()) return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // A throwing job is logged and the worker goes on to the next job.
        try {
            job();
        } catch (const std::exception& e) {
            Log::error("Sorvano", "job on " + state->label + " threw: " + e.what());
        } catch (...) {
            Log::error("Sorvano", "job on " + state->label + " threw a non-standard exception");
        }
        // Release the job's captures before waiting for the next one.
        job = nullptr;
    }
}

}  // namespace sorvano
