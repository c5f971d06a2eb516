#pragma once
// Runs the GUI thread's event loop until a condition holds, with a deadline for slow machines.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <functional>

namespace sorvano::test {

inline bool processEventsUntil(const std::function<bool()>& condition, int deadlineMs = 20000) {
    QDeadlineTimer deadline(deadlineMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

}  // namespace sorvano::test
