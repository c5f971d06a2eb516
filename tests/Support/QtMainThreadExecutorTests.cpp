/*
 * Tests of an executor that runs posted work on the thread of the running Qt application. Each
 * test posts closures, possibly from another thread, and then drives a nested event loop through
 * processUntil until a flag set by those closures shows they ran.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "Support/QtMainThreadExecutor.hpp"

namespace sorvano {
namespace {

// Runs a nested event loop that checks done every millisecond through a timer and quits once done
// holds. It has no time bound, so a condition that never becomes true hangs the test.
void processUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    poll.start(1);
    loop.exec();
}

TEST(QtMainThreadExecutor, WorkFromOtherThreadsRunsOnTheGuiThreadInPostingOrder) {
    auto& executor = QtMainThreadExecutor::shared();
    std::vector<int> order;
    std::atomic<int> offGuiThread{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            executor.post([&, i] {
                // Counts runs on any thread other than the application's; it is atomic so the
                // count stays readable even if the executor ran work elsewhere.
                if (QThread::currentThread() != qApp->thread()) ++offGuiThread;
                order.push_back(i);
            });
    });
    // The GUI thread is blocked here, so all 100 posts are queued before any can run, and order is
    // only touched on the GUI thread.
    worker.join();
    processUntil([&] { return order.size() == 100; });
    EXPECT_EQ(offGuiThread.load(), 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(QtMainThreadExecutor, NeverRunsInsidePostAndDropsWorkOfAGoneContext) {
    bool ran = false;
    QtMainThreadExecutor::shared().post([&] { ran = true; });
    // post only queues the work: the closure has not run when post returns.
    EXPECT_FALSE(ran);
    processUntil([&] { return ran; });

    bool late = false;
    auto* context = new QObject;
    // An executor bound to context. Work posted to it, whether before or after the context is
    // deleted, is expected never to run.
    QtMainThreadExecutor scoped(context);
    scoped.post([&] { late = true; });
    delete context;
    scoped.post([&] { late = true; });
    bool marker = false;
    // The marker is posted after both scoped posts. The test relies on its having run to show that
    // their turn has passed, so late still being false means they were dropped.
    QtMainThreadExecutor::shared().post([&] { marker = true; });
    processUntil([&] { return marker; });
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace sorvano
