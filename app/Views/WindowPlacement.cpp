#include "Views/WindowPlacement.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace sorvano {
namespace {

QRect workArea(const QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

/// The window's size within `area` once its frame (`frame` more than its own size) is added, and the
/// frame's top-left corner that centres it there.
void fit(QWidget* window, QSize wanted, const QRect& area, QSize frame) {
    if (area.isEmpty()) return;
    const QSize room = (area.size() - frame).expandedTo(QSize(1, 1));
    // The window's minimum gives way too: a window taller than the screen cannot be used at all.
    window->setMinimumSize(window->minimumSize().boundedTo(room));
    const QSize size = wanted.boundedTo(room).expandedTo(window->minimumSize());
    window->resize(size);
    QRect outer(QPoint(), size + frame);
    outer.moveCenter(area.center());
    outer.moveTopLeft(QPoint(std::max(outer.left(), area.left()), std::max(outer.top(), area.top())));
    // A top-level window's position is its frame's.
    window->move(outer.topLeft());
}

/// Fits the window again as soon as its frame is known, once.
class FrameWatch final : public QObject {
public:
    FrameWatch(QWidget* window, QSize wanted) : QObject(window), window_(window), wanted_(wanted) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::Move && type != QEvent::Resize && type != QEvent::Show) return false;
        if (!window_->isVisible()) return false;
        const QSize frame = window_->frameGeometry().size() - window_->geometry().size();
        if (frame.width() <= 0 && frame.height() <= 0) return false;
        const QRect area = workArea(window_);
        window_->removeEventFilter(this);
        deleteLater();
        if (!area.contains(window_->frameGeometry())) fit(window_, wanted_, area, frame);
        return false;
    }

private:
    QPointer<QWidget> window_;
    QSize wanted_;
};

}  // namespace

void placeInWorkArea(QWidget* window, QSize wanted) {
    fit(window, wanted, workArea(window), QSize(0, 0));
    new FrameWatch(window, wanted);
}

}  // namespace sorvano
