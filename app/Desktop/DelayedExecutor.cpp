/*
 * Runs each piece of work once on the application's event loop after its delay, unless cancel()
 * set the shared flag first.
 */
#include "Desktop/DelayedExecutor.hpp"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>

namespace sorvano {
namespace {

class TimerWork final : public CancellableWork {
public:
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
};

}  // namespace

DelayedExecutor qtDelayedExecutor() {
    return [](std::chrono::milliseconds delay, std::function<void()> work) -> std::shared_ptr<CancellableWork> {
        auto item = std::make_shared<TimerWork>();
        QTimer::singleShot(delay, QCoreApplication::instance(), [item, work = std::move(work)] {
            // The lambda holds the item, so the flag outlives the caller's handle; cancelling
            // after the work ran changes nothing.
            if (!item->cancelled) work();
        });
        return item;
    };
}

}  // namespace sorvano
