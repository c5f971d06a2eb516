#pragma once
// Paint helpers for the themed surfaces, for widgets that draw a surface inside their own painting.
// The widgets in FrostSurfaces.hpp are built on them.

#include <QColor>
#include <QImage>
#include <QMargins>
#include <QRectF>

class QPainter;

namespace sorvano::FrostPaint {

/// Rounded rectangle (radius 14) in the card fill, stroked in the card border at width 1.
void cardBackground(QPainter& painter, const QRectF& rect, bool dark);
/// The card's shadow: its background shape in the shadow colour, blurred by 6 and moved 3 down. Draw the
/// image at rect.topLeft() + cardShadowOrigin(); it covers the background shape only, never its content.
QImage cardShadow(const QSize& backgroundSize, bool dark);
/// The same shadow for a card whose background is `background`, drawn in place at any size for the
/// cost of a small one.
void drawCardShadow(QPainter& painter, const QRect& background, bool dark);
QPointF cardShadowOrigin();
/// How far the shadow reaches past the card's background on each side.
QMargins cardShadowExtent();

/// Rounded rectangle (radius 10) in the glass fill, stroked in the glass border at width 1.
void glassBackground(QPainter& painter, const QRectF& rect, bool dark);
/// Capsule in the pill fill, stroked in the pill border at width 0.5.
void pillBackground(QPainter& painter, const QRectF& rect, bool dark);
/// Capsule in the badge fill of `tint`, stroked in its border at width 0.5.
void badgeBackground(QPainter& painter, const QRectF& rect, const QColor& tint, bool dark);
void pageBackground(QPainter& painter, const QRectF& rect, bool dark);

/// Blurs a premultiplied image in place with three box passes, which together reach `extent` pixels.
void blur(QImage& image, int extent);

}  // namespace sorvano::FrostPaint
