#pragma once
// The brand mark: straight strokes in a 512-unit design square, scaled into any rectangle. The tray
// icon and the installed scalable icon are both drawn from these sub-paths.

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <vector>

namespace sorvano {

class SorvanoMarkShape {
public:
    static constexpr double designSize = 512;

    /// The eight open sub-paths in design coordinates (y grows downwards), in drawing order.
    static const std::vector<std::vector<QPointF>>& designSubPaths();

    /// The mark mapped onto the largest centred square that fits `rect`; an empty rectangle collapses
    /// every point onto its centre.
    static QPainterPath path(const QRectF& rect);

    /// A standalone SVG document of the mark, stroked in `strokeColor` at the tray icon's weight.
    static QString svgDocument(const QString& strokeColor);
};

}  // namespace sorvano
