#pragma once
// Where "on the main thread" work goes. The application posts to its event loop; tests pump by hand.

#include <deque>
#include <functional>
#include <mutex>

namespace sorvano {

class MainThreadExecutor {
public:
    virtual ~MainThreadExecutor() = default;
    /// Queues the work for the main thread and returns at once. Never waits for the main thread.
    virtual void post(std::function<void()> work) = 0;
};

/// Collects posted work until `pump()` runs it on the calling thread.
class ManualExecutor final : public MainThreadExecutor {
public:
    void post(std::function<void()> work) override;
    /// Runs everything posted so far, including work posted while pumping; returns how many ran.
    size_t pump();
    size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

/// Runs posted work at once on the posting thread (command-line tools without an event loop).
class ImmediateExecutor final : public MainThreadExecutor {
public:
    void post(std::function<void()> work) override;
};

}  // namespace sorvano
