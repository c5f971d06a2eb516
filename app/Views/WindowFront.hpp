#pragma once
// Bringing one of the application's windows before the user, wherever it was left.

class QWidget;

namespace sorvano {

/// Shows the window, restoring it when it was minimised, raises it and asks for the focus. A
/// minimised window still counts as shown to the toolkit, so showing it alone leaves it an icon.
void bringToFront(QWidget& window);

}  // namespace sorvano
