#pragma once
// The one look every Sorvano window shares: an icy palette, two corner radii, the text styles and the
// colours of the themed surfaces. Every surface has a dark and a light variant, chosen when it paints
// from the palette it is painted with, so switching the desktop's appearance only repaints.

#include <QColor>
#include <QFont>

class QPalette;
class QWidget;

namespace sorvano {

// The palette, sRGB, created once on first use.
const QColor& frostPaleCyan();
const QColor& frostMid();
const QColor& frostDeep();
const QColor& frostAccent();
const QColor& frostWindowDark();
const QColor& frostWindowLight();
const QColor& frostIdle();
const QColor& frostActive();
const QColor& frostRecording();
const QColor& frostProcessing();

namespace FrostRadius {
inline constexpr qreal medium = 10;
inline constexpr qreal large = 14;
}  // namespace FrostRadius

/// A colour with its alpha multiplied by `opacity`.
QColor withOpacity(const QColor& color, qreal opacity);

/// Dark when the palette's window colour is dark; every other palette draws the light variants.
bool isDarkAppearance(const QPalette& palette);
bool isDarkAppearance(const QWidget* widget);

namespace FrostCardStyle {
QColor cardFill(bool dark);
QColor borderColor(bool dark);
QColor shadowColor(bool dark);
inline constexpr qreal shadowBlur = 6;
inline constexpr qreal shadowOffsetY = 3;
}  // namespace FrostCardStyle

namespace FrostGlassStyle {
QColor glassFill(bool dark);
QColor borderColor(bool dark);
}  // namespace FrostGlassStyle

namespace FrostPillStyle {
QColor pillText(bool dark);
QColor pillFill(bool dark);
QColor pillBorder(bool dark);
}  // namespace FrostPillStyle

namespace FrostBadgeStyle {
QColor text(const QColor& tint, bool dark);
QColor fill(const QColor& tint, bool dark);
QColor border(const QColor& tint, bool dark);
}  // namespace FrostBadgeStyle

QColor frostPageBackground(bool dark);

/// Text styles, derived from the widget's (or application's) base font.
namespace FrostFont {
QFont body(const QFont& base);
QFont headline(const QFont& base);
QFont caption(const QFont& base);
QFont caption2(const QFont& base);
QFont title2(const QFont& base);
QFont title(const QFont& base);
/// The desktop's fixed-width font at the base size.
QFont monospaced(const QFont& base);
}  // namespace FrostFont

/// Colours of the unthemed windows (the setup window): the same in both appearances, except the
/// secondary text, which follows the palette.
namespace SystemColor {
QColor secondaryText(const QPalette& palette);
const QColor& green();
const QColor& orange();
const QColor& red();
}  // namespace SystemColor

}  // namespace sorvano
