#pragma once
// Whether the desktop blends translucent windows. Without a compositing manager on X11, a translucent
// window's clear pixels show as black.

namespace sorvano {

/// True when a compositing manager owns the _NET_WM_CM_S<screen> selection of the application's X
/// display, and on every platform that is not X11 (Wayland always composites).
bool desktopComposites();

}  // namespace sorvano
