#pragma once
// The parts of the coordinator that threads other than the GUI thread touch, each behind its lock.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Coordinator/AppCoordinator.hpp"

namespace sorvano {

/// The road of final results: one worker at a time takes them in the order they were delivered, so
/// each burst is post-processed knowing what the bursts before it inserted, and none overtakes or
/// drops another. Result jobs hold this, not the coordinator.
struct AppCoordinator::ResultState {
    /// What the end keeps in the history of a result still on the road once its wait has run out: the
    /// recognised text, or the formatted one once the formatting is done.
    struct Kept {
        std::string text;
        bool formatted = false;
        TextFormattingMode mode = TextFormattingMode::raw;
        double seconds = 0;
        std::optional<FrontmostAppInfo> app;
    };
    struct OnTheWay {
        Kept kept;
        /// Being applied on the GUI thread: the end, should it run inside that (the display gone in
        /// the middle of an insertion), leaves it to the insertion.
        bool applying = false;
        /// The end has put it into the history: its job goes no further.
        bool keptByTheEnd = false;
    };

    std::mutex lock;
    bool awaitingFinalResult = false;
    std::deque<std::pair<uint64_t, std::function<void()>>> jobs;
    /// A worker is taking jobs; it ends when the queue is empty.
    bool draining = false;
    /// Jobs queued or running.
    size_t unfinished = 0;
    /// Results queued or running and not applied yet, by the order they were delivered.
    std::map<uint64_t, OnTheWay> onTheWay;
    uint64_t lastResult = 0;

    /// Queues `job`, which is given the result's number, with what the end would keep of it.
    static void enqueue(const std::shared_ptr<ResultState>& state, Kept kept, std::function<void(uint64_t)> job) {
        {
            std::lock_guard guard(state->lock);
            const uint64_t result = ++state->lastResult;
            state->onTheWay[result] = OnTheWay{std::move(kept)};
            state->jobs.emplace_back(result, [result, job = std::move(job)] { job(result); });
            ++state->unfinished;
            if (state->draining) return;
            state->draining = true;
        }
        // Detached: nobody on the GUI thread ever waits for it, and it keeps the state alive itself.
        std::thread([state] {
            for (;;) {
                std::pair<uint64_t, std::function<void()>> next;
                {
                    std::lock_guard guard(state->lock);
                    if (state->jobs.empty()) {
                        state->draining = false;
                        return;
                    }
                    next = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                next.second();
                std::lock_guard guard(state->lock);
                state->onTheWay.erase(next.first);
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
    /// The result's formatting is done: the end would keep its text. A revision restates the words of
    /// earlier insertions as well, so for it the recognised text stays what is kept.
    void formatted(uint64_t result, const TextPostProcessingResult& processed) {
        if (processed.revisesPreviousInjection) return;
        std::lock_guard guard(lock);
        const auto found = onTheWay.find(result);
        if (found == onTheWay.end()) return;
        found->second.kept.text = processed.text;
        found->second.kept.formatted = true;
        found->second.kept.mode = processed.mode;
    }
    /// Whether the result's job goes on: the end has not kept it.
    bool goesOn(uint64_t result) {
        std::lock_guard guard(lock);
        const auto found = onTheWay.find(result);
        return found != onTheWay.end() && !found->second.keptByTheEnd;
    }
    /// GUI thread: the result is being applied, unless the end has kept it (false).
    bool beginApplying(uint64_t result) {
        std::lock_guard guard(lock);
        const auto found = onTheWay.find(result);
        if (found == onTheWay.end() || found->second.keptByTheEnd) return false;
        found->second.applying = true;
        return true;
    }
    /// GUI thread: applied, or back on the road to be formatted again.
    void endApplying(uint64_t result, bool applied) {
        std::lock_guard guard(lock);
        if (applied) {
            onTheWay.erase(result);
        } else if (const auto found = onTheWay.find(result); found != onTheWay.end()) {
            found->second.applying = false;
        }
    }
    /// GUI thread: a result is being applied. Asked by the end, that is further down this thread's
    /// stack: the end came from within its insertion (an X call that found the server gone), and
    /// nothing on the road moves until the end returns.
    bool applyingBeneath() {
        std::lock_guard guard(lock);
        return std::any_of(onTheWay.begin(), onTheWay.end(), [](const auto& way) { return way.second.applying; });
    }
    /// GUI thread: the result being applied has been kept by an end that came from within it.
    bool applyingKeptByTheEnd() {
        std::lock_guard guard(lock);
        return std::any_of(onTheWay.begin(), onTheWay.end(),
                           [](const auto& way) { return way.second.applying && way.second.keptByTheEnd; });
    }
    /// GUI thread, as the end gives up waiting: what it keeps of every result not applied, oldest first,
    /// the one being applied beneath the end included: its insertion goes no further than the end.
    std::vector<Kept> keepForTheEnd() {
        std::lock_guard guard(lock);
        std::vector<Kept> kept;
        for (auto& [result, way] : onTheWay) {
            if (std::exchange(way.keptByTheEnd, true)) continue;
            kept.push_back(way.kept);
        }
        return kept;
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
