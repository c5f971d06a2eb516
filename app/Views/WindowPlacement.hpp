#pragma once
// Where a new window opens: inside the work area of its screen (the screen less the desktop's panels),
// its frame and title bar included, however small the screen.

#include <QSize>

class QWidget;

namespace sorvano {

/// Gives `window` the size `wanted`, or as much of it as the work area holds, and centres it there.
/// The window manager's frame is known only once the window is shown: the window is fitted again
/// then, so its title bar never lies above the screen.
void placeInWorkArea(QWidget* window, QSize wanted);

}  // namespace sorvano
