/*
 * Each set-up takes a number from beginNextGeneration, registers its load's stop source under that
 * number and checks isCurrent before acting. runLoad and waitForLoads pair a counter with a
 * condition variable so shutdown can block until every detached load thread has returned.
 */
#include "Coordinator/PipelineSetupCoordinator.hpp"

#include <thread>

namespace sorvano {

uint64_t PipelineSetupCoordinator::beginNextGeneration() {
    std::lock_guard lock(lock_);
    if (activeTask_) activeTask_->request_stop();
    activeTask_.reset();
    return ++generation_;
}

void PipelineSetupCoordinator::invalidate() {
    std::lock_guard lock(lock_);
    ++generation_;
    if (activeTask_) activeTask_->request_stop();
    activeTask_.reset();
}

bool PipelineSetupCoordinator::isCurrent(uint64_t generation) const {
    std::lock_guard lock(lock_);
    return generation_ == generation;
}

void PipelineSetupCoordinator::registerTask(std::stop_source task, uint64_t generation) {
    {
        std::lock_guard lock(lock_);
        if (generation == generation_) {
            activeTask_ = std::move(task);
            return;
        }
    }
    // A load registered under a superseded generation is stopped at once, after the lock is
    // released, instead of being kept.
    task.request_stop();
}

void PipelineSetupCoordinator::clearTaskIfCurrent(uint64_t generation) {
    std::lock_guard lock(lock_);
    if (generation == generation_) activeTask_.reset();
}

uint64_t PipelineSetupCoordinator::generation() const {
    std::lock_guard lock(lock_);
    return generation_;
}

bool PipelineSetupCoordinator::hasActiveTask() const {
    std::lock_guard lock(lock_);
    return activeTask_.has_value();
}

void PipelineSetupCoordinator::runLoad(std::function<void()> load) {
    {
        std::lock_guard lock(loadsLock_);
        ++loadsRunning_;
    }
    // The thread owns a shared_ptr to this object, so the counter, mutex and condition variable
    // outlive the detached thread even if every other owner has let go.
    std::thread([self = shared_from_this(), load = std::move(load)] {
        // Its destructor counts the load as returned and wakes waitForLoads once load() has
        // finished.
        struct Returned {
            PipelineSetupCoordinator& setups;
            ~Returned() {
                {
                    std::lock_guard lock(setups.loadsLock_);
                    --setups.loadsRunning_;
                }
                setups.loadReturned_.notify_all();
            }
        } returned{*self};
        load();
    }).detach();
}

void PipelineSetupCoordinator::waitForLoads() {
    std::unique_lock lock(loadsLock_);
    // The predicate is checked before waiting, so this returns at once when no load is running and
    // ignores spurious wake-ups.
    loadReturned_.wait(lock, [this] { return loadsRunning_ == 0; });
}

}  // namespace sorvano
