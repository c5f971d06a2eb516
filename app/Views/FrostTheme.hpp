#pragma once
// The one look every Sorvano window shares: an icy palette, two corner radii, the text styles and the
// colours of the themed surfaces. Every surface has a dark and a light variant, chosen when it paints
// from the palette it is painted with, so switching the desktop's appearance only repaints.

#include <QColor>
#include <QFont>
#include <initializer_list>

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

/// Capsule texts read on their fill over a card and over the page, and, given a palette, over its window.
namespace FrostPillStyle {
QColor pillText(bool dark);
QColor pillText(const QPalette& palette);
QColor pillFill(bool dark);
QColor pillBorder(bool dark);
}  // namespace FrostPillStyle

namespace FrostBadgeStyle {
QColor text(const QColor& tint, bool dark);
QColor text(const QColor& tint, const QPalette& palette);
QColor fill(const QColor& tint, bool dark);
QColor border(const QColor& tint, bool dark);
}  // namespace FrostBadgeStyle

QColor frostPageBackground(bool dark);

/// Contrast as WCAG 2.1 measures it, and colours moved just far enough to reach it.
namespace FrostContrast {
/// Text of ordinary size against what it lies on.
inline constexpr double text = 4.5;
/// Icons, control outlines, the marks of a control's state, and large text.
inline constexpr double graphic = 3.0;
/// The capsules' text, the smallest of every window: its strokes are thinner than a pixel, so no pixel
/// of a glyph shows the full ink, and the ink must stand out further for the glyphs to read at `text`.
inline constexpr double capsuleText = 5.4;
double luminance(const QColor& colour);
double ratio(const QColor& a, const QColor& b);
/// `top` at its alpha over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom);
/// `ink` with its lightness moved away from the surfaces, keeping its hue, saturation and alpha, just
/// far enough that, drawn over each of them, it stands out from it by `minimum`, with room to spare for
/// the rounding of a fill painted over another.
QColor legible(const QColor& ink, std::initializer_list<QColor> surfaces, double minimum);
}  // namespace FrostContrast

/// A card as it is seen: its fill over its shadow over the page, the darkest (light) or lightest
/// (dark) surface the theme puts text on.
QColor frostCardSurface(bool dark);
/// A glass panel as it is seen: its translucent fill over the page.
QColor frostGlassSurface(bool dark);

/// The colours the themed windows draw text and symbols in. Each names a colour of the palette (or of
/// the desktop: its secondary text, or a system colour), and is drawn in the variant of it that stands
/// out from the theme's surfaces and from the window behind them in the appearance of `palette`.
enum class FrostInk { secondary, accent, mid, deep, active, recording, processing, green, orange, red };
QColor frostInk(FrostInk ink, const QPalette& palette, double minimum = FrostContrast::text);

/// The colours of controls (buttons, fields, check boxes, radio buttons, sliders) on the themed pages.
namespace FrostControlStyle {
/// The on state and the default button: frostAccent, darker in light so a white mark reads on it.
QColor tint(bool dark);
/// The check mark, radio dot and default button text drawn on the tint.
QColor onTint(bool dark);
/// The outline of a control in its off state.
QColor outline(bool dark);
/// Text fields and the inside of check boxes and radio buttons.
QColor field(bool dark);
/// A push button.
QColor buttonFill(bool dark);
}  // namespace FrostControlStyle

/// The palette of a themed window: the desktop's, with the page for its window colour, the theme's
/// fields and buttons, the tint for selections, and secondary text that reads on every surface.
QPalette frostPalette(const QPalette& desktop);

/// Text styles, derived from the widget's (or application's) base font.
namespace FrostFont {
QFont body(const QFont& base);
QFont headline(const QFont& base);
/// The small styles are drawn fully hinted: their strokes are about a pixel wide, and only strokes set
/// on whole pixels show the colour they are drawn in.
QFont caption(const QFont& base);
QFont caption2(const QFont& base);
/// The capsules' text (badges, the hot-key pill, the history's badges): caption2 at medium weight.
QFont capsule(const QFont& base);
QFont title2(const QFont& base);
QFont title(const QFont& base);
/// The desktop's fixed-width font at the base size.
QFont monospaced(const QFont& base);
}  // namespace FrostFont

/// The system's colours for granted, warning and error; text and symbols take their readable variants,
/// frostInk's green, orange and red.
namespace SystemColor {
const QColor& green();
const QColor& orange();
const QColor& red();
}  // namespace SystemColor

}  // namespace sorvano
