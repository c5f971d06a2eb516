#pragma once
// How the application's windows appear to a screen reader: every top-level window is a window (a
// frame), never an anonymous filler; the panels that open as pop-ups (the tray panel) are among the
// application's windows, where a reader walking the tree finds them; a list to choose from is named by
// its label, not by its value.

namespace sorvano {

/// Installs the accessible interfaces for the application, its plain top-level windows and its lists
/// to choose from; once.
void installWindowAccessibility();

}  // namespace sorvano
