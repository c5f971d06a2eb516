#pragma once
// The generation of pipeline set-ups: every set-up step compares its own number with the newest, so
// late work of a superseded set-up does nothing. Holds the stop source of the running model load,
// and counts the loads under way so that shutdown can wait for them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sorvano {

class PipelineSetupCoordinator final : public std::enable_shared_from_this<PipelineSetupCoordinator> {
public:
    /// Stops the running load, if any, and returns the new generation.
    uint64_t beginNextGeneration();
    /// Moves the generation on and stops the running load.
    void invalidate();
    bool isCurrent(uint64_t generation) const;
    /// Keeps the load's stop source when the generation is current; stops it at once otherwise.
    void registerTask(std::stop_source task, uint64_t generation);
    /// Forgets the load (without stopping it) when the generation is current.
    void clearTaskIfCurrent(uint64_t generation);

    uint64_t generation() const;
    bool hasActiveTask() const;

    /// Runs a model load on a thread of its own (this object must be owned by a shared_ptr).
    void runLoad(std::function<void()> load);
    /// Returns once every load started by runLoad has returned. The process must not end before: a
    /// load still inside the inference libraries meets their static state torn down by the exit.
    void waitForLoads();

private:
    std::mutex loadsLock_;
    std::condition_variable loadReturned_;
    int loadsRunning_ = 0;

    mutable std::mutex lock_;
    uint64_t generation_ = 0;
    std::optional<std::stop_source> activeTask_;
};

}  // namespace sorvano
