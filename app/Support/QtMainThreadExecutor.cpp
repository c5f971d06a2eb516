/*
 * Posts work as a queued call on a target object, so it runs later in that object's thread's event
 * loop.
 */
#include "Support/QtMainThreadExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace sorvano {

QtMainThreadExecutor::QtMainThreadExecutor(QObject* context) : context_(context), scoped_(context != nullptr) {}

void QtMainThreadExecutor::post(std::function<void()> work) {
    // A scoped executor whose context is gone gets null here; it never falls back to the
    // application.
    QObject* target = scoped_ ? context_.data() : QCoreApplication::instance();
    if (!target) return;
    QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
}

QtMainThreadExecutor& QtMainThreadExecutor::shared() {
    static QtMainThreadExecutor executor;
    return executor;
}

}  // namespace sorvano
