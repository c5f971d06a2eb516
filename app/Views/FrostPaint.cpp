/*
 * Paints the theme's rounded surfaces and the card shadow. The card, glass, pill and badge
 * backgrounds all go through one helper that fills a rounded path and strokes it inside its
 * rectangle. A card shadow is the background shape filled into a transparent premultiplied image
 * with `kShadowExtent` of spare room on every side, then blurred with three box passes per
 * channel. drawCardShadow blurs one small shadow per appearance, keeps it for the life of the
 * process, and stretches it over larger cards as nine pieces. Callers place the image with
 * cardShadowOrigin and reserve room for it with cardShadowExtent.
 */
#include "Views/FrostPaint.hpp"

#include <QPainter>
#include <QPainterPath>
#include <vector>

#include "Views/FrostTheme.hpp"

namespace sorvano::FrostPaint {
namespace {
// The blur truncated to whole pixels. It is both the spare margin on each side of the shadow image
// and the distance the blur spreads.
constexpr int kShadowExtent = int(FrostCardStyle::shadowBlur);
/// How far into the shadow image, from each of its edges, the corners' rounding and blur reach.
constexpr int kShadowCornerReach = int(FrostRadius::large) + 2 * kShadowExtent;

// A stroke of width w centred on the outline would bleed half outside the rect; the outline sits
// half a stroke inside, so the surface keeps exactly its rectangle.
void roundedSurface(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill, const QColor& border,
                    qreal lineWidth) {
    const QRectF outline = rect.adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
    // The radius is clamped to half the outline's shorter side, so a capsule stays a capsule: a
    // pill 20 high with a 0.5 line has an outline 19.5 high, and a radius of 10 becomes 9.75.
    const qreal r = std::min(radius, std::min(outline.width(), outline.height()) / 2);
    QPainterPath path;
    path.addRoundedRect(outline, r, r);
    // Saving and restoring keeps the antialiasing hint and the pen from leaking into the caller's
    // painting.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, fill);
    QPen pen(border, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.strokePath(path, pen);
    painter.restore();
}

// One box blur of width 2·radius+1 as a sliding sum, with samples past either end counted as zero
// so the edges fade. Integer division truncates. Example, radius 1 and line {0,3,6}: the sums 3,
// 9, 9 give {1,3,3}. On return `line` holds the result and `out` the old input, so `out` must be
// at least as long as `line`.
void boxPass(std::vector<int>& line, std::vector<int>& out, int radius) {
    const int n = int(line.size());
    const int width = 2 * radius + 1;
    int sum = 0;
    // Primes the window centred on index 0, covering indices -radius..radius.
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < n) ? line[size_t(i)] : 0;
    for (int i = 0; i < n; ++i) {
        out[size_t(i)] = sum / width;
        const int add = i + radius + 1;
        const int drop = i - radius;
        if (add < n) sum += line[size_t(add)];
        if (drop >= 0) sum -= line[size_t(drop)];
    }
    line.swap(out);
}
}  // namespace

void cardBackground(QPainter& painter, const QRectF& rect, bool dark) {
    roundedSurface(painter, rect, FrostRadius::large, FrostCardStyle::cardFill(dark), FrostCardStyle::borderColor(dark), 1);
}

// The image is the background plus `e` on each side, which leaves the blur room to spread outward.
// The shape sits at (e, e).
QImage cardShadow(const QSize& backgroundSize, bool dark) {
    const int e = kShadowExtent;
    QImage image(backgroundSize + QSize(2 * e, 2 * e), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter is scoped so it finishes before blur writes the pixels directly through
        // scanLine.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(e, e, backgroundSize.width(), backgroundSize.height()), FrostRadius::large,
                            FrostRadius::large);
        painter.fillPath(path, FrostCardStyle::shadowColor(dark));
    }
    blur(image, e);
    return image;
}

void drawCardShadow(QPainter& painter, const QRect& background, bool dark) {
    const int e = kShadowExtent;
    // The blurred shape changes only within the corner radius plus twice the blur of its corners; past
    // that every row and column of an edge is the same. A shadow of the smallest background that still
    // holds one such row and column is blurred once and stretched over any larger card.
    const int corner = kShadowCornerReach;
    // With this size the shadow image is corner + 1 + corner wide and tall: two unchanging corner
    // regions and one middle row and column. For example, a corner reach of 26 and a blur of 6
    // give a core of 41 and an image of 53.
    const int core = 2 * (corner - e) + 1;
    // One cached shadow per appearance, blurred on the first draw. The shown code never resets it.
    static QImage templates[2];
    QImage& shadow = templates[dark ? 1 : 0];
    if (shadow.isNull()) shadow = cardShadow(QSize(core, core), dark);
    const QPointF origin = QPointF(background.topLeft()) + cardShadowOrigin();
    // A card too small to hold the middle row or column cannot use the template. Its shadow is
    // blurred at full size on each draw.
    if (background.width() < core || background.height() < core) {
        painter.drawImage(origin, cardShadow(background.size(), dark));
        return;
    }
    const int width = background.width() + 2 * e, height = background.height() + 2 * e;
    // Target cuts lie `corner` from each edge, and source cuts keep each corner whole. The single
    // middle pixel is stretched across the rest of the width or height.
    const int xs[4] = {0, corner, width - corner, width};
    const int ys[4] = {0, corner, height - corner, height};
    const int sx[4] = {0, corner, corner + 1, shadow.width()};
    const int sy[4] = {0, corner, corner + 1, shadow.height()};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const QRectF target(origin.x() + xs[column], origin.y() + ys[row], xs[column + 1] - xs[column],
                                ys[row + 1] - ys[row]);
            const QRectF source(sx[column], sy[row], sx[column + 1] - sx[column], sy[row + 1] - sy[row]);
            painter.drawImage(target, shadow, source);
        }
    }
}

// Puts the image's `e` margin left of and above the card, then moves it down by the shadow offset.
QPointF cardShadowOrigin() { return {-FrostCardStyle::shadowBlur, -FrostCardStyle::shadowBlur + FrostCardStyle::shadowOffsetY}; }

QMargins cardShadowExtent() {
    const int e = kShadowExtent;
    const int dy = int(FrostCardStyle::shadowOffsetY);
    // The shadow is moved down by dy, so the top margin shrinks and the bottom one grows by dy.
    // With e = 6 and dy = 3 the margins are 6, 3, 6, 9.
    return {e, e - dy, e, e + dy};
}

void glassBackground(QPainter& painter, const QRectF& rect, bool dark) {
    roundedSurface(painter, rect, FrostRadius::medium, FrostGlassStyle::glassFill(dark), FrostGlassStyle::borderColor(dark), 1);
}

void pillBackground(QPainter& painter, const QRectF& rect, bool dark) {
    // A radius of half the height makes a capsule; roundedSurface clamps it to the inset outline.
    roundedSurface(painter, rect, rect.height() / 2, FrostPillStyle::pillFill(dark), FrostPillStyle::pillBorder(dark), 0.5);
}

void badgeBackground(QPainter& painter, const QRectF& rect, const QColor& tint, bool dark) {
    roundedSurface(painter, rect, rect.height() / 2, FrostBadgeStyle::fill(tint, dark), FrostBadgeStyle::border(tint, dark), 0.5);
}

void pageBackground(QPainter& painter, const QRectF& rect, bool dark) { painter.fillRect(rect, frostPageBackground(dark)); }

// A separable blur: each of the four bytes of a pixel, alpha included, is blurred along every row
// and then down every column. Premultiplied colour channels blur in step with their alpha.
void blur(QImage& image, int extent) {
    if (image.isNull() || extent <= 0) return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Three passes of a box of radius r reach 3r pixels: the shape's edge spreads exactly `extent`.
    const int radius = std::max(1, extent / 3);
    const int w = image.width();
    const int h = image.height();
    for (int channel = 0; channel < 4; ++channel) {
        const int shift = channel * 8;
        std::vector<int> line, out;
        line.resize(size_t(w));
        out.resize(size_t(w));
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < w; ++x) line[size_t(x)] = int((row[x] >> shift) & 0xff);
            for (int pass = 0; pass < 3; ++pass) boxPass(line, out, radius);
            // Only this channel's byte is replaced; the other three keep their current values.
            for (int x = 0; x < w; ++x) row[x] = (row[x] & ~(0xffu << shift)) | (QRgb(line[size_t(x)]) << shift);
        }
        // The same buffers are resized to column length for the vertical passes.
        line.resize(size_t(h));
        out.resize(size_t(h));
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) line[size_t(y)] = int((reinterpret_cast<const QRgb*>(image.constScanLine(y))[x] >> shift) & 0xff);
            for (int pass = 0; pass < 3; ++pass) boxPass(line, out, radius);
            for (int y = 0; y < h; ++y) {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
                row[x] = (row[x] & ~(0xffu << shift)) | (QRgb(line[size_t(y)]) << shift);
            }
        }
    }
}

}  // namespace sorvano::FrostPaint
