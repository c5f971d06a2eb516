#include "app/Shell/UnexpectedExitGuard.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

std::mutex guardLock;
std::function<void()>* keepOnExit = nullptr;
/// The GUI thread has begun to keep what it was told to.
std::atomic<bool> keeping{false};
/// Another thread has asked the GUI thread to.
std::atomic<bool> handedToTheGuiThread{false};
QtMessageHandler previousMessageHandler = nullptr;

bool onGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();
}

/// Only the GUI thread can finish what is in flight, and the process ends once it has: a thread that
/// is ending the process goes no further into exit(), whose teardown would pull the program's objects
/// from under the GUI thread and the recognition.
void keepAndEnd() {
    std::function<void()> keep;
    {
        std::lock_guard lock(guardLock);
        if (!keepOnExit) return;  // disarmed: the program's own end
        keep = *keepOnExit;
    }
    if (!onGuiThread()) {
        if (!handedToTheGuiThread.exchange(true))
            QMetaObject::invokeMethod(QCoreApplication::instance(), &keepAndEnd, Qt::QueuedConnection);
        waitForTheEnd();
    }
    // Ended again while keeping (a library's exit() from the keeping itself): what was kept so far is all.
    if (keeping.exchange(true)) std::_Exit(1);
    Log::warning("Shell", "The process is being ended under the application (display lost?); keeping the history");
    keep();
    std::_Exit(1);
}

/// Qt says the X connection broke just before it calls exit(): heard, the guard acts at once, while
/// every object of the program is still whole.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousMessageHandler) {
        previousMessageHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) keepAndEnd();
}

}  // namespace

UnexpectedExitGuard::UnexpectedExitGuard(std::function<void()> keep) {
    {
        std::lock_guard lock(guardLock);
        delete keepOnExit;
        keepOnExit = new std::function<void()>(std::move(keep));
    }
    previousMessageHandler = qInstallMessageHandler(onMessage);
    rearm();
}

UnexpectedExitGuard::~UnexpectedExitGuard() {
    qInstallMessageHandler(previousMessageHandler);
    std::lock_guard lock(guardLock);
    delete keepOnExit;
    keepOnExit = nullptr;
}

void UnexpectedExitGuard::rearm() { std::atexit(keepAndEnd); }

}  // namespace sorvano
