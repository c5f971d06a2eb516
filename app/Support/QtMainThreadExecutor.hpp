#pragma once
// "On the main thread" for the application: work is posted to the Qt GUI thread's event loop.

#include <QObject>
#include <QPointer>

#include "Shared/MainThreadExecutor.hpp"

namespace sorvano {

class QtMainThreadExecutor final : public MainThreadExecutor {
public:
    /// Posts to the thread of `context` (the application object when null). Work posted after the
    /// context is gone is dropped.
    explicit QtMainThreadExecutor(QObject* context = nullptr);
    /// Queued in posting order; never runs inside `post`, even when called on the GUI thread.
    void post(std::function<void()> work) override;
    /// The process-wide executor for the application object's thread.
    static QtMainThreadExecutor& shared();

private:
    QPointer<QObject> context_;
    bool scoped_;
};

}  // namespace sorvano
