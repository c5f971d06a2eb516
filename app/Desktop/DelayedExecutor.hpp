#pragma once
// Work that runs once after a delay and can be cancelled until then.

#include <chrono>
#include <functional>
#include <memory>

namespace sorvano {

class CancellableWork {
public:
    virtual ~CancellableWork() = default;
    virtual void cancel() = 0;
};

using DelayedExecutor =
    std::function<std::shared_ptr<CancellableWork>(std::chrono::milliseconds delay, std::function<void()> work)>;

/// A single-shot timer on the GUI thread's event loop; the loop keeps running meanwhile.
DelayedExecutor qtDelayedExecutor();

}  // namespace sorvano
