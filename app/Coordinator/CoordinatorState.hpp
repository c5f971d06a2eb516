#pragma once
// The parts of the coordinator that threads other than the GUI thread touch, each behind its lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Coordinator/AppCoordinator.hpp"

namespace sorvano {

/// The road of final results: one worker at a time takes them in the order they were delivered, so
/// each burst is post-processed knowing what the bursts before it inserted, and none overtakes or
/// drops another. Result jobs hold this, not the coordinator.
struct AppCoordinator::ResultState {
    std::mutex lock;
    bool awaitingFinalResult = false;
    std::deque<std::function<void()>> jobs;
    /// A worker is taking jobs; it ends when the queue is empty.
    bool draining = false;
    /// Jobs queued or running.
    size_t unfinished = 0;

    static void enqueue(const std::shared_ptr<ResultState>& state, std::function<void()> job) {
        {
            std::lock_guard guard(state->lock);
            state->jobs.push_back(std::move(job));
            ++state->unfinished;
            if (state->draining) return;
            state->draining = true;
        }
        // Detached: nobody on the GUI thread ever waits for it, and it keeps the state alive itself.
        std::thread([state] {
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard guard(state->lock);
                    if (state->jobs.empty()) {
                        state->draining = false;
                        return;
                    }
                    next = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                next();
                std::lock_guard guard(state->lock);
                --state->unfinished;
            }
        }).detach();
    }
    bool idle() { return unfinishedCount() == 0; }
    size_t unfinishedCount() {
        std::lock_guard guard(lock);
        return unfinished;
    }
    void setAwaiting(bool value) {
        std::lock_guard guard(lock);
        awaitingFinalResult = value;
    }
    bool takeAwaiting() {
        std::lock_guard guard(lock);
        const bool was = awaitingFinalResult;
        awaitingFinalResult = false;
        return was;
    }
};

/// Copies of GUI-thread state for error reports made on other threads.
struct AppCoordinator::ErrorContextCopy {
    std::mutex lock;
    std::string pipelineState = "idle";
    bool streamingEnabled = false;
    std::string activeModelId = "unknown";
};

/// The settings a pipeline build uses, read on the GUI thread when the build is queued.
struct AppCoordinator::PipelineSettings {
    int64_t chunkSize = 512;
    float vadThreshold = 0.5f;
    double chunkDurationSec = 0.32;
    double leftContextSec = 2.0;
    double rightLookaheadSec = 0;
    double maxUpdateHz = 20;
    bool streamingEnabled = false;
    int64_t susurraUpdateIntervalMs = 800;
};

/// What the GUI thread decided about a result before post-processing.
struct AppCoordinator::Prepared {
    bool continuing = false;
    std::optional<std::string> snippet;
    std::optional<std::string> previous;
};

}  // namespace sorvano
