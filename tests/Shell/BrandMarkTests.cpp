/*
 * Checks the brand mark in three forms: the vector path SorvanoMarkShape builds for any rectangle,
 * the pixmaps MenuBarBrandIcon paints for each tray size in the palette's text colour, and the SVG
 * files kept under app/Shell/resources. The path is tested for where it lands, what it is made of
 * and how it collapses. The SVG files are compared byte for byte with svgDocument's output, so
 * changing the shape means regenerating them. The last test ties the tray icon's theme name to the
 * symbolic SVG file of that name.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <fstream>
#include <iterator>

#include "TestSupport.hpp"
#include "app/Shell/MenuBarBrandIcon.hpp"
#include "app/Shell/SorvanoMarkShape.hpp"

namespace sorvano {
namespace {

// One placement of the mark: the rectangle handed to path() and where the first two path elements
// must come out.
struct LineCase {
    const char* name;
    QRectF rect;
    QPointF lineStart;  // the long horizontal line, first sub-path
    QPointF lineEnd;
};

TEST(SorvanoMarkShape, LongLineLandsWhereTheRectangleSaysTable) {
    // The long line sits at y = 290 in the 512-unit design, so in an 18-unit square it lands at
    // 290 * 18 / 512 = 5220 / 512.
    const double y = 290.0 * 18 / 512;  // 10.1953125
    // The mark is scaled by the shorter side over 512 and centred along the longer one. For 100x18
    // the scale is 18/512, so the line runs from 64 * 18/512 = 2.25 to 448 * 18/512 = 15.75, and
    // the spare (100 - 18) / 2 = 41 shifts it right. An offset rectangle only adds its origin, and
    // a 512 square leaves the design points unchanged.
    const LineCase cases[] = {
        {"tray frame 18x18", QRectF(0, 0, 18, 18), {2.25, y}, {15.75, y}},
        {"wide rectangle centred horizontally", QRectF(0, 0, 100, 18), {41 + 2.25, y}, {41 + 15.75, y}},
        {"tall rectangle centred vertically", QRectF(0, 0, 18, 100), {2.25, 41 + y}, {15.75, 41 + y}},
        {"offset frame", QRectF(10, 20, 18, 18), {12.25, 20 + y}, {25.75, 20 + y}},
        {"design size is the identity", QRectF(0, 0, 512, 512), {64, 290}, {448, 290}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPainterPath path = SorvanoMarkShape::path(c.rect);
        // Asserted rather than expected, so elementAt(1) below is never read past the end.
        ASSERT_GE(path.elementCount(), 2);
        EXPECT_TRUE(path.elementAt(0).isMoveTo());
        EXPECT_DOUBLE_EQ(path.elementAt(0).x, c.lineStart.x());
        EXPECT_DOUBLE_EQ(path.elementAt(0).y, c.lineStart.y());
        EXPECT_TRUE(path.elementAt(1).isLineTo());
        EXPECT_DOUBLE_EQ(path.elementAt(1).x, c.lineEnd.x());
        EXPECT_DOUBLE_EQ(path.elementAt(1).y, c.lineEnd.y());
    }
}

// Every element must be a move or a line, so the mark has no curves. 8 moves among 20 elements
// leave 12 lines spread over the 8 sub-paths.
TEST(SorvanoMarkShape, EightOpenSubPathsOfStraightLines) {
    QPainterPath path = SorvanoMarkShape::path(QRectF(0, 0, 512, 512));
    int moves = 0;
    for (int i = 0; i < path.elementCount(); ++i) {
        const auto element = path.elementAt(i);
        EXPECT_TRUE(element.isMoveTo() || element.isLineTo()) << "element " << i;
        moves += element.isMoveTo() ? 1 : 0;
    }
    EXPECT_EQ(moves, 8);
    EXPECT_EQ(path.elementCount(), 20);
    // Nothing is closed: the last point of each sub-path differs from its first.
    for (const auto& points : SorvanoMarkShape::designSubPaths()) EXPECT_NE(points.front(), points.back());
}

// A zero width or height gives a zero scale, so every design point maps onto rect.center(),
// whichever side is empty.
TEST(SorvanoMarkShape, EmptyRectangleCollapsesOntoItsCentre) {
    const QRectF rects[] = {QRectF(10, 20, 0, 0), QRectF(5, 5, 0, 40), QRectF(5, 5, 40, 0)};
    for (const auto& rect : rects) {
        QPainterPath path = SorvanoMarkShape::path(rect);
        // Lines to the point where the pen already is add nothing to the path.
        ASSERT_GE(path.elementCount(), 1);
        // The element count is not fixed here, because collapsed segments may vanish; only the
        // position of whatever remains is checked.
        for (int i = 0; i < path.elementCount(); ++i) {
            EXPECT_DOUBLE_EQ(path.elementAt(i).x, rect.center().x());
            EXPECT_DOUBLE_EQ(path.elementAt(i).y, rect.center().y());
        }
    }
}

// The text colour is unlike any default, so the rgb comparison shows that the palette, and not a
// built-in colour, paints the strokes.
TEST(MenuBarBrandIcon, PixmapsAtEveryTraySizeAreDrawnInTheTextColour) {
    QPalette palette;
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(200, 30, 40));
    QIcon icon = MenuBarBrandIcon::icon(palette);
    for (int size : MenuBarBrandIcon::kSizes) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        int opaque = 0;
        int transparent = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                QColor pixel = image.pixelColor(x, y);
                // Antialiased edge pixels, with alpha between 0 and 255, count in neither tally,
                // and their colour is not checked.
                if (pixel.alpha() == 255) {
                    ++opaque;
                    EXPECT_EQ(pixel.rgb(), QColor(200, 30, 40).rgb());
                } else if (pixel.alpha() == 0) {
                    ++transparent;
                }
            }
        }
        EXPECT_GT(opaque, size);  // strokes, not a speck
        EXPECT_GT(transparent, size * size / 2);  // and no filled square
    }
}

TEST(MenuBarBrandIcon, InstalledScalableIconIsTheSameMark) {
    // The file is read whole and must equal svgDocument's output for this colour exactly,
    // whitespace included; a missing file reads as an empty string and fails.
    const auto file = test::sourceDir() / "app/Shell/resources/sorvano.svg";
    std::ifstream in(file);
    std::string installed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(installed, SorvanoMarkShape::svgDocument(QStringLiteral("#59a6f2")).toStdString())
        << "regenerate " << file << " from SorvanoMarkShape::svgDocument";
    QSvgRenderer renderer(QString::fromStdString(file.string()));
    ASSERT_TRUE(renderer.isValid());
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    // The long line crosses the middle of the icon at 290/512 of its height.
    EXPECT_GT(qAlpha(image.pixel(32, 36)), 0);
    EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
}

// Panels that recolour look the tray's icon up by name; the installed symbolic icon must be the same
// mark in the grey they replace.
TEST(MenuBarBrandIcon, TheTrayIconNamesTheInstalledSymbolicMark) {
    // This passes no override and a default palette. The icon must still carry the symbolic name
    // and draw a 22-pixel pixmap.
    const QIcon icon = MenuBarBrandIcon::trayIcon(std::nullopt, QPalette());
    EXPECT_EQ(icon.name().toStdString(), MenuBarBrandIcon::kSymbolicName);
    const auto file = test::sourceDir() / "app/Shell/resources" / (std::string(MenuBarBrandIcon::kSymbolicName) + ".svg");
    std::ifstream in(file);
    std::string installed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(installed, SorvanoMarkShape::svgDocument(QStringLiteral("#bebebe")).toStdString())
        << "regenerate " << file << " from SorvanoMarkShape::svgDocument";
    EXPECT_FALSE(icon.pixmap(22, 22).isNull());
}

}  // namespace
}  // namespace sorvano
