#pragma once
// A serial dispatch queue: one named worker thread running jobs in FIFO order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sorvano {

class SerialQueue {
public:
    using Job = std::function<void()>;

    /// The label names the thread (cut to 15 bytes by the system) and stays whole in logs.
    explicit SerialQueue(std::string label);
    /// Runs every job already queued, then stops the worker. Safe from a job on this very queue: the
    /// worker then finishes the remaining jobs on its own after the object is gone.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Job job);
    /// Runs the job after `delay` unless the queue is destroyed first. The job still runs on this queue.
    void asyncAfter(std::chrono::milliseconds delay, Job job);

    /// Runs the job on the queue and waits for it. Called from the queue itself it runs inline.
    template <typename F>
    auto sync(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (isCurrent()) return fn();
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto future = task.get_future();
        async([&task] { task(); });
        return future.get();
    }

    /// Blocks until every job queued before this call has run.
    void waitUntilIdle();
    bool isCurrent() const;

private:
    // Shared with the worker thread and delayed timers, so that they never touch a destroyed queue.
    struct State {
        std::string label;
        std::mutex mutex;
        std::condition_variable cv;
        std::condition_variable delayedCv;
        std::deque<Job> jobs;
        bool stopping = false;
        int delayedPending = 0;
        std::thread::id workerId;
    };
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace sorvano
