#pragma once
// Runs the GUI thread's event loop until a condition holds, for as long as the program's X server
// and window manager get on (a window shown, framed, minimised or raised waits on them), given up on
// once they have shown no progress for a while.

#include <QTest>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <functional>

#include "Progress.hpp"
#include "QtTestMain.hpp"

namespace sorvano::test {

inline bool processEventsUntil(const std::function<bool()>& condition, int stallMs = 20000) {
    const XTestServer* server = qtTestServer();
    return waitWhileProgressing(condition, server ? server->progress() : Progress(),
                                {.stall = std::chrono::milliseconds(stallMs)},
                                [](std::chrono::milliseconds slice) { QTest::qWait(static_cast<int>(slice.count())); });
}

/// Until the window is on the screen (QTest's own wait gives up after five seconds, which a window
/// manager on a busy machine may take to frame it).
inline bool waitForWindowExposed(QWidget* widget) {
    return widget && processEventsUntil([widget] {
               const QWindow* window = widget->window()->windowHandle();
               return window && window->isExposed();
           });
}

}  // namespace sorvano::test
