#pragma once
// The tray icon: the brand mark stroked in the palette's text colour at tray sizes.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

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
};

}  // namespace sorvano
