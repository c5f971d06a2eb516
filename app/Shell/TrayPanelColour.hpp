#pragma once
// The foreground colour a system tray asks its icons to use (the _NET_SYSTEM_TRAY_COLORS property of
// the tray's manager window), so a mark drawn by the application stays readable on a dark panel.

#include <QColor>
#include <optional>

namespace sorvano {

/// The tray's foreground colour; nothing when there is no X11 tray or it does not say.
std::optional<QColor> trayPanelForeground();

}  // namespace sorvano
