#include "Views/FrostTheme.hpp"

#include <QFontDatabase>
#include <QPalette>
#include <QWidget>
#include <algorithm>

namespace sorvano {
namespace {
QColor srgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }

// Font point sizes can be fractional; pixel-sized fonts (pointSize -1) are scaled by pixels instead.
QFont resized(const QFont& base, qreal deltaPoints) {
    QFont font = base;
    if (base.pointSizeF() > 0)
        font.setPointSizeF(std::max<qreal>(1, base.pointSizeF() + deltaPoints));
    else
        font.setPixelSize(std::max(1, int(base.pixelSize() + deltaPoints * 4 / 3)));
    return font;
}
}  // namespace

const QColor& frostPaleCyan() { static const QColor c = srgb(0.70, 0.90, 0.98); return c; }
const QColor& frostMid() { static const QColor c = srgb(0.55, 0.80, 0.95); return c; }
const QColor& frostDeep() { static const QColor c = srgb(0.40, 0.65, 0.88); return c; }
const QColor& frostAccent() { static const QColor c = srgb(0.35, 0.65, 0.95); return c; }
const QColor& frostWindowDark() { static const QColor c = srgb(0.08, 0.12, 0.18); return c; }
const QColor& frostWindowLight() { static const QColor c = srgb(0.94, 0.97, 0.99); return c; }
const QColor& frostIdle() { static const QColor c = srgb(0.50, 0.75, 0.92); return c; }
const QColor& frostActive() { static const QColor c = srgb(0.25, 0.78, 0.65); return c; }
const QColor& frostRecording() { static const QColor c = srgb(0.92, 0.35, 0.40); return c; }
const QColor& frostProcessing() { static const QColor c = srgb(0.65, 0.55, 0.90); return c; }

QColor withOpacity(const QColor& color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(float(color.alphaF() * opacity));
    return c;
}

bool isDarkAppearance(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }
bool isDarkAppearance(const QWidget* widget) { return isDarkAppearance(widget->palette()); }

namespace FrostCardStyle {
QColor cardFill(bool dark) { return dark ? withOpacity(srgb(0.12, 0.20, 0.30), 0.85) : withOpacity(frostPaleCyan(), 0.18); }
QColor borderColor(bool dark) { return dark ? withOpacity(frostMid(), 0.35) : withOpacity(frostDeep(), 0.30); }
QColor shadowColor(bool dark) { return dark ? withOpacity(Qt::black, 0.40) : withOpacity(frostDeep(), 0.15); }
}  // namespace FrostCardStyle

namespace FrostGlassStyle {
QColor glassFill(bool dark) { return dark ? withOpacity(srgb(0.10, 0.18, 0.28), 0.80) : withOpacity(frostPaleCyan(), 0.15); }
QColor borderColor(bool dark) { return dark ? withOpacity(frostMid(), 0.30) : withOpacity(frostDeep(), 0.25); }
}  // namespace FrostGlassStyle

namespace FrostPillStyle {
QColor pillText(bool dark) { return dark ? frostPaleCyan() : frostAccent(); }
QColor pillFill(bool dark) { return dark ? withOpacity(frostAccent(), 0.25) : withOpacity(frostPaleCyan(), 0.25); }
QColor pillBorder(bool dark) { return dark ? withOpacity(frostMid(), 0.40) : withOpacity(frostDeep(), 0.30); }
}  // namespace FrostPillStyle

namespace FrostBadgeStyle {
QColor text(const QColor& tint, bool dark) { return dark ? withOpacity(tint, 0.90) : tint; }
QColor fill(const QColor& tint, bool dark) { return withOpacity(tint, dark ? 0.25 : 0.15); }
QColor border(const QColor& tint, bool dark) { return withOpacity(tint, dark ? 0.40 : 0.25); }
}  // namespace FrostBadgeStyle

QColor frostPageBackground(bool dark) { return dark ? frostWindowDark() : frostWindowLight(); }

namespace FrostFont {
QFont body(const QFont& base) { return base; }
QFont headline(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}
QFont caption(const QFont& base) { return resized(base, -2); }
QFont caption2(const QFont& base) { return resized(base, -3); }
QFont title2(const QFont& base) { return resized(base, 4); }
QFont title(const QFont& base) {
    QFont font = resized(base, 9);
    font.setBold(true);
    return font;
}
QFont monospaced(const QFont& base) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF());
    return font;
}
}  // namespace FrostFont

namespace SystemColor {
QColor secondaryText(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }
const QColor& green() { static const QColor c(38, 162, 105); return c; }
const QColor& orange() { static const QColor c(230, 97, 0); return c; }
const QColor& red() { static const QColor c(192, 28, 40); return c; }
}  // namespace SystemColor

}  // namespace sorvano
