#include "Views/FrostTheme.hpp"

#include <QFontDatabase>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <optional>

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

// The desktop's usual light hinting sets glyphs at fractions of a pixel, so a stroke about a pixel wide
// is shared between two pixels and none of them shows the text's colour: each word reads fainter than
// its ink, the more so the smaller the desktop's font (a hot key drawn in an ink of 5.7:1 read 3.8:1 at
// 6 points). Fully hinted, glyphs stand on whole pixels and their bars and stems fill them.
QFont smallStyle(const QFont& base, qreal deltaPoints) {
    QFont font = resized(base, deltaPoints);
    font.setHintingPreference(QFont::PreferFullHinting);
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

namespace {
QColor capsuleText(const QColor& text, const QColor& fill, bool dark, std::optional<QColor> window = {}) {
    using FrostContrast::over;
    const QColor card = over(fill, frostCardSurface(dark)), page = over(fill, frostPageBackground(dark));
    return FrostContrast::legible(text, {card, page, over(fill, frostGlassSurface(dark)), window ? over(fill, *window) : page},
                                  FrostContrast::capsuleText);
}

QColor badgeText(const QColor& tint, bool dark, std::optional<QColor> window = {}) {
    using FrostContrast::over;
    // Opaque: the tint at 0.9 as it shows on the badge over a card. A translucent text colour is
    // blended darker where the desktop draws text without smoothing.
    const QColor fill = FrostBadgeStyle::fill(tint, dark);
    const QColor base = dark ? over(withOpacity(tint, 0.90), over(fill, frostCardSurface(dark))) : tint;
    return capsuleText(base, fill, dark, window);
}
}  // namespace

namespace FrostPillStyle {
QColor pillText(bool dark) { return capsuleText(dark ? frostPaleCyan() : frostAccent(), pillFill(dark), dark); }
QColor pillText(const QPalette& palette) {
    const bool dark = isDarkAppearance(palette);
    return capsuleText(dark ? frostPaleCyan() : frostAccent(), pillFill(dark), dark, palette.color(QPalette::Window));
}
QColor pillFill(bool dark) { return dark ? withOpacity(frostAccent(), 0.25) : withOpacity(frostPaleCyan(), 0.25); }
QColor pillBorder(bool dark) { return dark ? withOpacity(frostMid(), 0.40) : withOpacity(frostDeep(), 0.30); }
}  // namespace FrostPillStyle

namespace FrostBadgeStyle {
QColor text(const QColor& tint, bool dark) { return badgeText(tint, dark); }
QColor text(const QColor& tint, const QPalette& palette) {
    return badgeText(tint, isDarkAppearance(palette), palette.color(QPalette::Window));
}
QColor fill(const QColor& tint, bool dark) { return withOpacity(tint, dark ? 0.25 : 0.15); }
QColor border(const QColor& tint, bool dark) { return withOpacity(tint, dark ? 0.40 : 0.25); }
}  // namespace FrostBadgeStyle

QColor frostPageBackground(bool dark) { return dark ? frostWindowDark() : frostWindowLight(); }

namespace FrostContrast {
double luminance(const QColor& colour) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    auto mix = [a](double t, double b) { return int(std::lround((t * a + b * (1 - a)) * 255)); };
    return QColor(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()), mix(top.blueF(), bottom.blueF()));
}

QColor legible(const QColor& ink, std::initializer_list<QColor> surfaces, double minimum) {
    // A translucent fill is painted over another with its own rounding: the surface on screen may be a
    // step of eight bits away from the one computed here.
    minimum += 0.05;
    auto weakest = [&](const QColor& candidate) {
        double least = 21;
        for (const QColor& surface : surfaces) least = std::min(least, ratio(over(candidate, surface), surface));
        return least;
    };
    if (surfaces.size() == 0 || weakest(ink) >= minimum) return ink;
    // Darker on surfaces light enough that black stands out from them more than white does.
    double mean = 0;
    for (const QColor& surface : surfaces) mean += luminance(surface);
    const bool darken = mean / double(surfaces.size()) > 0.179;
    float hue = 0, saturation = 0, lightness = 0, alpha = 1;
    ink.getHslF(&hue, &saturation, &lightness, &alpha);
    constexpr int steps = 512;
    QColor candidate = ink;
    for (int step = 1; step <= steps; ++step) {
        const float t = float(step) / steps;
        const float moved = darken ? lightness * (1 - t) : lightness + (1 - lightness) * t;
        // Judged as it is painted: eight bits a channel.
        candidate = QColor::fromRgba(QColor::fromHslF(hue, saturation, moved, alpha).rgba());
        if (weakest(candidate) >= minimum) break;
    }
    return candidate;
}
}  // namespace FrostContrast

QColor frostCardSurface(bool dark) {
    using FrostContrast::over;
    return over(FrostCardStyle::cardFill(dark), over(FrostCardStyle::shadowColor(dark), frostPageBackground(dark)));
}

QColor frostGlassSurface(bool dark) { return FrostContrast::over(FrostGlassStyle::glassFill(dark), frostPageBackground(dark)); }

QColor frostInk(FrostInk ink, const QPalette& palette, double minimum) {
    const bool dark = isDarkAppearance(palette);
    const QColor window = palette.color(QPalette::Window);
    QColor base;
    switch (ink) {
        case FrostInk::secondary: base = palette.color(QPalette::PlaceholderText); break;
        case FrostInk::accent: base = frostAccent(); break;
        case FrostInk::mid: base = frostMid(); break;
        case FrostInk::deep: base = frostDeep(); break;
        case FrostInk::active: base = frostActive(); break;
        case FrostInk::recording: base = frostRecording(); break;
        case FrostInk::processing: base = frostProcessing(); break;
        case FrostInk::green: base = SystemColor::green(); break;
        case FrostInk::orange: base = SystemColor::orange(); break;
        case FrostInk::red: base = SystemColor::red(); break;
    }
    return FrostContrast::legible(FrostContrast::over(base, window),
                                  {frostCardSurface(dark), frostPageBackground(dark), frostGlassSurface(dark), window}, minimum);
}

namespace FrostControlStyle {
QColor tint(bool dark) {
    return dark ? frostAccent() : FrostContrast::legible(frostAccent(), {onTint(false)}, FrostContrast::text);
}
QColor onTint(bool dark) { return dark ? frostWindowDark() : QColor(Qt::white); }
QColor outline(bool dark) {
    // The card's own border, made to stand out from the card and the page around the control; a little
    // more than enough, as no pixel of a ring around a round control is wholly covered by it.
    const QColor border = FrostContrast::over(FrostCardStyle::borderColor(dark), frostCardSurface(dark));
    return FrostContrast::legible(border, {frostCardSurface(dark), frostPageBackground(dark)}, FrostContrast::graphic + 0.15);
}
QColor field(bool dark) { return dark ? frostWindowDark() : QColor(Qt::white); }
QColor buttonFill(bool dark) {
    return dark ? FrostContrast::over(withOpacity(frostAccent(), 0.15), frostCardSurface(true)) : QColor(Qt::white);
}
}  // namespace FrostControlStyle

QPalette frostPalette(const QPalette& desktop) {
    const bool dark = isDarkAppearance(desktop);
    QPalette palette = desktop;
    const QColor secondary = frostInk(FrostInk::secondary, desktop);
    const QColor link = frostInk(FrostInk::accent, desktop);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, frostPageBackground(dark));
        palette.setColor(group, QPalette::Base, FrostControlStyle::field(dark));
        palette.setColor(group, QPalette::Button, FrostControlStyle::buttonFill(dark));
        palette.setColor(group, QPalette::Highlight, FrostControlStyle::tint(dark));
        palette.setColor(group, QPalette::HighlightedText, FrostControlStyle::onTint(dark));
        palette.setColor(group, QPalette::Link, link);
        if (group != QPalette::Disabled) palette.setColor(group, QPalette::PlaceholderText, secondary);
    }
    return palette;
}

namespace FrostFont {
QFont body(const QFont& base) { return base; }
QFont headline(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}
QFont caption(const QFont& base) { return smallStyle(base, -2); }
QFont caption2(const QFont& base) { return smallStyle(base, -3); }
QFont capsule(const QFont& base) {
    QFont font = caption2(base);
    font.setWeight(QFont::Medium);
    return font;
}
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
const QColor& green() { static const QColor c(38, 162, 105); return c; }
const QColor& orange() { static const QColor c(230, 97, 0); return c; }
const QColor& red() { static const QColor c(192, 28, 40); return c; }
}  // namespace SystemColor

}  // namespace sorvano
