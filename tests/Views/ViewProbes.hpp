#pragma once
// Pixel probes for renders of gallery scenes.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "Gallery.hpp"

namespace sorvano::test {

inline int colourDistance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

/// `top` at its alpha over the opaque `bottom`, as 8-bit sRGB.
inline QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    auto mix = [&](double t, double b) { return int(std::lround(t * 255 * a + b * 255 * (1 - a))); };
    return QColor(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()), mix(top.blueF(), bottom.blueF()));
}

inline QColor pixel(const QImage& image, QPoint at) { return image.pixelColor(at); }
inline QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

/// A child's rectangle in the coordinates of the scene's render.
inline QRect sceneRect(const gallery::Rendered& scene, const QWidget* child, QRect inChild = {}) {
    const QRect local = inChild.isNull() ? child->rect() : inChild;
    return local.translated(child->mapTo(scene.widget.get(), QPoint(0, 0)));
}

template <typename T>
T* child(const gallery::Rendered& scene, const char* name) {
    return scene.widget->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace sorvano::test

QT_BEGIN_NAMESPACE
inline std::ostream& operator<<(std::ostream& out, const QColor& c) {
    return out << "rgba(" << c.red() << ", " << c.green() << ", " << c.blue() << ", " << c.alpha() << ")";
}
QT_END_NAMESPACE
