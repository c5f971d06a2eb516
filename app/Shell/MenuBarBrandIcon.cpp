#include "app/Shell/MenuBarBrandIcon.hpp"

#include <QPainter>
#include <QPen>

#include "app/Shell/SorvanoMarkShape.hpp"

namespace sorvano {

QPixmap MenuBarBrandIcon::pixmap(int size, const QColor& color, qreal devicePixelRatio) {
    QPixmap image(QSize(size, size) * devicePixelRatio);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, kStrokeWidth * size / kFrameSize, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(SorvanoMarkShape::path(QRectF(0, 0, size, size)));
    return image;
}

QIcon MenuBarBrandIcon::icon(const QPalette& palette) {
    const QColor color = palette.color(QPalette::Active, QPalette::WindowText);
    QIcon result;
    for (int size : kSizes) result.addPixmap(pixmap(size, color));
    return result;
}

}  // namespace sorvano
