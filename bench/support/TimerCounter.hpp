#pragma once
// Counts the application's timer events while installed as its event filter: a closed or hidden
// window should cause none.

#include <QEvent>
#include <QObject>

class TimerCounter : public QObject {
public:
    int timers = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Timer) ++timers;
        return false;
    }
};
