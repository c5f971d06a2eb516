#include "app/Shell/MenuBarExtra.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include "Shared/Logger.hpp"
#include "app/Shell/MenuBarBrandIcon.hpp"
#include "app/Shell/TrayPanelColour.hpp"

namespace sorvano {

MenuBarExtra::MenuBarExtra(PanelBuilder buildPanel, MenuActions menuActions, QObject* parent)
    : QObject(parent), buildPanel_(std::move(buildPanel)) {
    refreshIcon();
    tray_.setToolTip(QStringLiteral("Sorvano"));
    auto addEntry = [this](const QString& text, std::function<void()> action) {
        connect(menu_.addAction(text), &QAction::triggered, this, [action] {
            if (action) action();
        });
    };
    addEntry(tr("History"), std::move(menuActions.showHistory));
    addEntry(tr("Settings"), std::move(menuActions.showSettings));
    menu_.addSeparator();
    addEntry(tr("Quit Sorvano"), std::move(menuActions.quit));
    // Named for assistive technology, and for finding it among the windows.
    menu_.setWindowTitle(QStringLiteral("Sorvano menu"));
    tray_.setContextMenu(&menu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
        if (panel_ && panel_->isVisible()) {
            hidePanel();
        } else {
            showPanel();
        }
    });
    // The mark follows the desktop's text colour, as the tray's own icons do.
    qApp->installEventFilter(this);
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) refreshIcon();
    // A press outside closes the panel; on the icon it must not reach the icon as well, or the click
    // meant to close the panel would open it again.
    if (watched == panel_.data() && event->type() == QEvent::MouseButtonPress) {
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        const QRect icon = tray_.geometry();
        panel_->setAttribute(Qt::WA_NoMouseReplay, icon.isValid() && icon.contains(at) && !panel_->geometry().contains(at));
    }
    return QObject::eventFilter(watched, event);
}

MenuBarExtra::~MenuBarExtra() {
    // The tray icon's own widgets are destroyed after our members: the filter must not see them.
    if (qApp) qApp->removeEventFilter(this);
    delete panel_.data();
}

bool MenuBarExtra::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        Log::warning("Shell", "No system tray on this desktop; open Sorvano with `sorvano --show` or `--show-panel`");
    }
    refreshIcon();  // the tray, and the colour it asks for, may have come since construction
    tray_.show();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MenuBarExtra::refreshIcon() {
    tray_.setIcon(MenuBarBrandIcon::trayIcon(trayPanelForeground(), QApplication::palette()));
}

void MenuBarExtra::showPanel(PanelPlace place) {
    if (!panel_) {
        QWidget* panel = buildPanel_ ? buildPanel_() : nullptr;
        if (!panel) return;
        panel->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel_ = panel;
    }
    placePanel(panel_, place);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    panel_->setFocus(Qt::PopupFocusReason);
}

void MenuBarExtra::hidePanel() {
    if (panel_) panel_->close();
}

void MenuBarExtra::placePanel(QWidget* panel, PanelPlace place) {
    panel->adjustSize();
    const QRect icon = place == PanelPlace::atIcon ? tray_.geometry() : QRect();
    const QPoint anchor = icon.isValid() && !icon.isEmpty() ? icon.bottomLeft() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect frame(anchor, panel->size());
    if (screen) {
        const QRect area = screen->availableGeometry();
        // Below the icon when it sits at the top, above it otherwise; always inside the screen.
        if (icon.isValid() && icon.center().y() > area.center().y()) frame.moveBottom(icon.top() - 1);
        if (frame.right() > area.right()) frame.moveRight(area.right());
        if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
        if (frame.left() < area.left()) frame.moveLeft(area.left());
        if (frame.top() < area.top()) frame.moveTop(area.top());
    }
    panel->move(frame.topLeft());
}

}  // namespace sorvano
