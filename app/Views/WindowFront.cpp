#include "Views/WindowFront.hpp"

#include <QWidget>

namespace sorvano {

void bringToFront(QWidget& window) {
    if (window.isMinimized()) window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    // A window manager may refuse the focus; raising still brings the window up.
    window.raise();
    window.activateWindow();
}

}  // namespace sorvano
