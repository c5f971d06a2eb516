/*
 * Keeps the mark as lists of points in the 512-unit design square and renders them two ways: as a
 * Qt painter path fitted into a rectangle, or as SVG text. Both renderings walk the same list in
 * the same order, so they draw the same strokes.
 */
#include "app/Shell/SorvanoMarkShape.hpp"

#include <algorithm>

#include "app/Shell/MenuBarBrandIcon.hpp"

namespace sorvano {

const std::vector<std::vector<QPointF>>& SorvanoMarkShape::designSubPaths() {
    // A function-local static, built on the first call and then shared by every caller for the
    // rest of the program.
    static const std::vector<std::vector<QPointF>> subPaths = {
        {{64, 290}, {448, 290}},
        {{100, 290}, {170, 110}, {240, 230}, {320, 150}, {410, 290}},
        {{170, 110}, {210, 290}},
        {{320, 150}, {270, 290}},
        {{240, 230}, {270, 290}},
        {{140, 290}, {230, 430}, {370, 290}},
        {{230, 430}, {210, 290}},
        {{230, 430}, {270, 290}},
    };
    return subPaths;
}

QPainterPath SorvanoMarkShape::path(const QRectF& rect) {
    // The shorter side sets the scale, so the mark keeps its proportions. For a 32×24 rectangle
    // the scale is 24/512 = 0.046875 and the side is 24. The design point (64, 290) then lands 3
    // right of `left` and 13.59375 below `top`.
    const double scale = std::min(rect.width(), rect.height()) / designSize;
    const double side = designSize * scale;
    const double left = rect.center().x() - side / 2;
    const double top = rect.center().y() - side / 2;
    QPainterPath result;
    for (const auto& points : designSubPaths()) {
        // Each sub-path begins with its own moveTo, so the strokes stay open and separate instead
        // of being joined into one outline.
        result.moveTo(left + points.front().x() * scale, top + points.front().y() * scale);
        for (size_t i = 1; i < points.size(); ++i) {
            result.lineTo(left + points[i].x() * scale, top + points[i].y() * scale);
        }
    }
    return result;
}

QString SorvanoMarkShape::svgDocument(const QString& strokeColor) {
    // The tray icon's stroke weight is a share of its frame; multiplying by designSize expresses
    // that same share in the SVG's 512-unit viewBox.
    const double strokeWidth = MenuBarBrandIcon::kStrokeWidth / MenuBarBrandIcon::kFrameSize * designSize;
    QString out;
    out += QStringLiteral(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" viewBox=\"0 0 512 512\">\n"
               "  <g fill=\"none\" stroke=\"%1\" stroke-width=\"%2\" stroke-linecap=\"round\" "
               "stroke-linejoin=\"round\" stroke-miterlimit=\"10\">\n")
               .arg(strokeColor)
               .arg(strokeWidth);
    for (const auto& points : designSubPaths()) {
        QString d;
        for (size_t i = 0; i < points.size(); ++i) {
            // The first point gets "M" and every later point gets " L". The first sub-path
            // therefore becomes "M64 290 L448 290".
            d += QStringLiteral("%1%2 %3").arg(i == 0 ? "M" : " L").arg(points[i].x()).arg(points[i].y());
        }
        out += QStringLiteral("    <path d=\"%1\"/>\n").arg(d);
    }
    out += QStringLiteral("  </g>\n</svg>\n");
    return out;
}

}  // namespace sorvano
