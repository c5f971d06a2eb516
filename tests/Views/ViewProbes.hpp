#pragma once
// Pixel probes for renders of gallery scenes.

#include <gtest/gtest.h>

#include <QColor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <vector>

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

/// Relative luminance of an opaque sRGB colour, as WCAG 2.1 defines it.
inline double luminance(const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

/// WCAG 2.1 contrast ratio of two opaque colours: 1 (the same) to 21 (black on white).
inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Contrast {
    QColor foreground, background;
    double ratio = 1;
};

/// The colour most pixels of `area` have: the surface under a text, a badge's fill.
inline QColor dominantColour(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    if (counts.empty()) return {};
    return QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                      return a.second < b.second;
                  })->first);
}

/// The pixel of `area` that stands out most from `background`, and by how much.
inline Contrast strongestAgainst(const QImage& image, const QRect& area, const QColor& background) {
    Contrast best{background, background, 1};
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (const double ratio = contrastRatio(c, background); ratio > best.ratio) best = {c, background, ratio};
        }
    return best;
}

/// A text's contrast: its strokes against the surface it lies on, within `area`.
inline Contrast textContrast(const QImage& image, const QRect& area) {
    return strongestAgainst(image, area, dominantColour(image, area));
}

/// The first and last columns of `area` holding a pixel that stands out from `background` by `ratio`
/// (a text's or a symbol's ink); {-1, -1} when none does.
inline std::pair<int, int> inkColumns(const QImage& image, const QRect& area, const QColor& background,
                                      double ratio = 2.0) {
    std::pair<int, int> columns{-1, -1};
    const QRect inside = area & image.rect();
    for (int x = inside.left(); x <= inside.right(); ++x)
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            if (contrastRatio(image.pixelColor(x, y), background) >= ratio) {
                if (columns.first < 0) columns.first = x;
                columns.second = x;
                break;
            }
    return columns;
}

struct Word {
    QRect box;
    Contrast contrast;
};

/// The words of one line of `text` drawn in `font` within `area` (in the coordinates of `image`), each with
/// its strongest pixel against the area's surface (its dominant colour): the line is found where its ink
/// begins, and its words are laid out from there by the font's advances, as the text was.
inline std::vector<Word> wordsOfLine(const QImage& image, const QRect& area, const QFont& font, const QString& line) {
    std::vector<Word> words;
    const QRect inside = area & image.rect();
    const QColor surface = dominantColour(image, inside);
    int ink = -1;
    for (int x = inside.left(); x <= inside.right() && ink < 0; ++x)
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            if (colourDistance(image.pixelColor(x, y), surface) > 4) {
                ink = x;
                break;
            }
    if (ink < 0 || line.isEmpty()) return words;
    const QFontMetrics metrics(font);
    const int origin = ink - std::max(0, metrics.leftBearing(line.front()));
    for (qsizetype start = 0; start < line.size();) {
        qsizetype end = line.indexOf(QLatin1Char(' '), start);
        if (end < 0) end = line.size();
        if (end > start) {
            // A pixel more on each side for the smoothing of the word's outer strokes.
            const int left = origin + metrics.horizontalAdvance(line.left(start)) - 1;
            const int right = origin + metrics.horizontalAdvance(line.left(end)) + 1;
            const QRect box = QRect(QPoint(left, inside.top()), QPoint(right, inside.bottom())) & inside;
            words.push_back({box, strongestAgainst(image, box, surface)});
        }
        start = end + 1;
    }
    return words;
}

/// Checks that every word of a line of text drawn in `font` within `area` reads at `minimum`.
inline void expectEveryWordReads(const QImage& image, const QRect& area, const QFont& font, const QString& line,
                                 double minimum = 4.5) {
    const auto words = wordsOfLine(image, area, font, line);
    EXPECT_FALSE(words.empty()) << "no text where \"" << line.toStdString() << "\" should be";
    for (const Word& word : words)
        EXPECT_GE(word.contrast.ratio, minimum)
            << "\"" << line.toStdString() << "\": the word at (" << word.box.x() << "," << word.box.y() << " "
            << word.box.width() << "x" << word.box.height() << ") is at most " << word.contrast.foreground.name().toStdString()
            << " on " << word.contrast.background.name().toStdString();
}

/// The whole screen as the X server shows it, composited where a compositor runs.
inline QImage screenshot() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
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
