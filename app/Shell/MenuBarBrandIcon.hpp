#pragma once
// The tray icon: the brand mark stroked in the palette's text colour at tray sizes. In the tray it
// carries the name of the installed symbolic icon, so panels that recolour their icons draw it in
// their own colour; the others get it drawn in the colour the tray asks for, or with a contrasting
// halo when the tray does not say, so it shows on dark and light panels alike.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <optional>

namespace sorvano {

class MenuBarBrandIcon {
public:
    /// The mark is designed for an 18-pixel frame with a 1.8-pixel stroke; other sizes scale both.
    static constexpr double kFrameSize = 18;
    static constexpr double kStrokeWidth = 1.8;
    static constexpr int kSizes[] = {16, 22, 24, 32, 48};

    /// One transparent square pixmap of `size` device-independent pixels.
    static QPixmap pixmap(int size, const QColor& color, qreal devicePixelRatio = 1);
    /// Pixmaps at every tray size in the palette's WindowText colour.
    static QIcon icon(const QPalette& palette);

    /// The name panels look up in the icon theme to recolour the mark.
    static constexpr const char* kSymbolicName = "sorvano-symbolic";
    /// The tray's icon: in `panelForeground` when the tray gives it, else in the palette's WindowText
    /// colour over a halo of the opposite lightness.
    static QIcon trayIcon(const std::optional<QColor>& panelForeground, const QPalette& palette);
    /// One tray pixmap; an invalid `halo` draws none.
    static QPixmap pixmap(int size, const QColor& color, const QColor& halo, qreal devicePixelRatio = 1);
};

}  // namespace sorvano
