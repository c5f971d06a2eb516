#pragma once
// The parts of the coordinator that threads other than the GUI thread touch, each behind its lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Coordinator/AppCoordinator.hpp"

namespace sorvano {

/// The final-result generation and the wait for a final result; result tasks hold it, not the coordinator.
struct AppCoordinator::ResultState {
    std::mutex lock;
    uint64_t generation = 0;
    bool awaitingFinalResult = false;

    uint64_t next() {
        std::lock_guard guard(lock);
        return ++generation;
    }
    bool isCurrent(uint64_t g) {
        std::lock_guard guard(lock);
        return generation == g;
    }
    void invalidate() {
        std::lock_guard guard(lock);
        ++generation;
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
