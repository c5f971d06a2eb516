/*
 * Draws the brand mark as a stroked path into square, transparent pixmaps and wraps them as icons.
 * pixmap scales the stroke with the size and can lay a wider halo under it. icon fills a QIcon
 * with pixmaps at the fixed tray sizes. trayIcon wraps a TrayMarkEngine that draws at whatever
 * size Qt asks for and reports the symbolic name.
 */
#include "app/Shell/MenuBarBrandIcon.hpp"

#include <QPainter>
#include <QIconEngine>
#include <QPen>
#include <algorithm>

#include "app/Shell/SorvanoMarkShape.hpp"

namespace sorvano {

QPixmap MenuBarBrandIcon::pixmap(int size, const QColor& color, qreal devicePixelRatio) {
    // An invalid QColor means no halo.
    return pixmap(size, color, QColor(), devicePixelRatio);
}

QPixmap MenuBarBrandIcon::pixmap(int size, const QColor& color, const QColor& halo, qreal devicePixelRatio) {
    // The backing store holds device pixels: size 24 at ratio 2 gives 48 by 48, still painted in
    // 24-unit coordinates.
    QPixmap image(QSize(size, size) * devicePixelRatio);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The stroke keeps its proportion to the frame: size 36 gives 1.8 × 36 / 18 = 3.6.
    const double width = kStrokeWidth * size / kFrameSize;
    const QPainterPath mark = SorvanoMarkShape::path(QRectF(0, 0, size, size));
    auto stroke = [&](const QColor& penColor, double penWidth) {
        QPen pen(penColor, penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.drawPath(mark);
    };
    // The halo is drawn first and 2.2 times as wide, so the mark covers its middle and leaves 0.6
    // stroke widths showing on each side, about 1.08 pixels at size 18.
    if (halo.isValid()) stroke(halo, width * 2.2);
    stroke(color, width);
    return image;
}

QIcon MenuBarBrandIcon::icon(const QPalette& palette) {
    const QColor color = palette.color(QPalette::Active, QPalette::WindowText);
    QIcon result;
    // There is no halo here, so this icon relies on WindowText contrasting with whatever is behind
    // it.
    for (int size : kSizes) result.addPixmap(pixmap(size, color));
    return result;
}

namespace {

// Pixmaps drawn on demand at any size, under the symbolic icon's name.
class TrayMarkEngine final : public QIconEngine {
public:
    TrayMarkEngine(QColor color, QColor halo) : color_(color), halo_(halo) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        // A non-square rect gets a square mark of its shorter side, anchored at the top-left.
        const int size = std::min(rect.width(), rect.height());
        // Falls back to ratio 1 when the painter has no device.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
        painter->drawPixmap(QRect(rect.topLeft(), QSize(size, size)), MenuBarBrandIcon::pixmap(size, color_, halo_, ratio));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return MenuBarBrandIcon::pixmap(std::min(size.width(), size.height()), color_, halo_);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
        return MenuBarBrandIcon::pixmap(std::min(size.width(), size.height()), color_, halo_, scale);
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int size : MenuBarBrandIcon::kSizes) sizes.append(QSize(size, size));
        return sizes;
    }
    // Returning the theme name lets panels that recolour symbolic icons look up the installed icon
    // instead of using these pixmaps.
    QString iconName() override { return QString::fromLatin1(MenuBarBrandIcon::kSymbolicName); }
    QString key() const override { return QStringLiteral("SorvanoTrayMark"); }
    // Copies keep both colours, so a cloned icon draws the same.
    QIconEngine* clone() const override { return new TrayMarkEngine(color_, halo_); }

private:
    QColor color_;
    QColor halo_;
};

}  // namespace

QIcon MenuBarBrandIcon::trayIcon(const std::optional<QColor>& panelForeground, const QPalette& palette) {
    // The panel's own colour is used as it is, without a halo.
    if (panelForeground && panelForeground->isValid()) return QIcon(new TrayMarkEngine(*panelForeground, QColor()));
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    // The halo takes the opposite lightness: dark text such as black gets a white halo, and light
    // text gets a black one.
    const QColor halo = text.lightnessF() < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
    return QIcon(new TrayMarkEngine(text, halo));
}

}  // namespace sorvano
