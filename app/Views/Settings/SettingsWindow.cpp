/*
 * Owns the separate settings window through a guarded pointer: showWindow builds one when none
 * exists, centres it on the primary screen and raises it. The window deletes itself when closed,
 * which clears the pointer, so the next showWindow builds a fresh window and view.
 */
#include "Views/Settings/SettingsWindow.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Views/Settings/SettingsView.hpp"
#include "Views/WindowFront.hpp"

namespace sorvano {

SettingsWindowController::SettingsWindowController(SettingsServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

// The window has no Qt parent, so the controller must delete it. data() is null once the window
// has closed and deleted itself, and deleting null does nothing.
SettingsWindowController::~SettingsWindowController() { delete window_.data(); }

QWidget* SettingsWindowController::makeWindow(SettingsServices services) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("SettingsWindow"));
    window->setWindowTitle(QObject::tr("Sorvano Settings"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsView(std::move(services), window));
    window->setFixedSize(kWidth, kHeight);
    return window;
}

SettingsView* SettingsWindowController::view() const {
    return window_ ? window_->findChild<SettingsView*>() : nullptr;
}

void SettingsWindowController::showWindow() {
    if (!window_) {
        // makeWindow takes its services by value, so services_ is copied here and stays available
        // for later windows.
        QWidget* window = makeWindow(services_);
        window->setAttribute(Qt::WA_DeleteOnClose);
        // Centring example: a 650 x 560 frame centred on an available area whose centre is (960,
        // 520) gets its top-left at (635, 240).
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
        window_ = window;
    }
    bringToFront(*window_);
}

}  // namespace sorvano
