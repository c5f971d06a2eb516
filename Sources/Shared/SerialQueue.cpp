#include "Shared/SerialQueue.hpp"

#include <pthread.h>

#include "Shared/Logger.hpp"

namespace sorvano {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        delayedCv_.notify_all();
        cv_.notify_all();
        // Delayed jobs are abandoned; wait for their timers to notice so none touches a dead queue.
        cv_.wait(lock, [this] { return delayedPending_ == 0; });
    }
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
}

void SerialQueue::async(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++delayedPending_;
    std::thread([this, delay, job = std::move(job)]() mutable {
        std::unique_lock lock(mutex_);
        bool stopped = delayedCv_.wait_for(lock, delay, [this] { return stopping_; });
        if (!stopped) jobs_.push_back(std::move(job));
        --delayedPending_;
        cv_.notify_all();
    }).detach();
}

void SerialQueue::waitUntilIdle() {
    if (isCurrent()) return;
    sync([] {});
}

bool SerialQueue::isCurrent() const { return worker_.get_id() == std::this_thread::get_id(); }

void SerialQueue::run() {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !jobs_.empty() || (stopping_ && delayedPending_ == 0); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            Log::error("Sorvano", "job on " + label_ + " threw: " + e.what());
        } catch (...) {
            Log::error("Sorvano", "job on " + label_ + " threw a non-standard exception");
        }
    }
}

}  // namespace sorvano
