/*
 * Tests the status strip widgets against renders of the gallery's "status-strip" scene and against
 * widgets painted alone on transparent images. The strip must render identically in dark and
 * light. Each indicator dot must show its state's colour at the centre of its disc, with a glow
 * only for non-idle states. The level bar's fill must run from its leading edge through the whole
 * gradient. A manually stepped animation clock drives the eased fill, while the accessible value
 * changes as soon as a level is set.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QPainter>

#include "ViewProbes.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/StatusWidgets.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;
using test::colourDistance;

// Renders the named scene in one appearance; the result of findScene is dereferenced without a
// check.
gallery::Rendered strip(Appearance appearance) { return gallery::render(*gallery::findScene("status-strip"), appearance); }

/// The widget alone on a transparent image, to read what it paints and where.
QImage alone(QWidget& widget) {
    // A transparent ARGB32 image means a pixel with alpha zero is one the widget never painted,
    // which is what the glow count below depends on.
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Exact image equality: any pixel that differs between the two appearances fails the test.
TEST(StatusStrip, LooksTheSameInBothAppearances) {
    EXPECT_EQ(strip(Appearance::dark).image, strip(Appearance::light).image);
}

TEST(StatusIndicator, IdleIsAPlainDotAndEveryOtherStateGlowsInItsColour) {
    const auto scene = strip(Appearance::dark);
    struct Case {
        const char* name;
        QColor colour;
        bool glows;
    };
    // Idle is expected to show only its disc; every other state must also paint a glow in its own
    // colour.
    const Case cases[] = {{"dot-idle", frostIdle(), false},
                          {"dot-capturing", frostActive(), true},
                          {"dot-speech", frostRecording(), true},
                          {"dot-transcribing", frostProcessing(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* dot = test::child<StatusIndicator>(scene, c.name);
        ASSERT_NE(dot, nullptr);
        const QImage image = alone(*dot);
        const QRect disc = dot->dotRect();
        EXPECT_EQ(colourDistance(image.pixelColor(disc.center()), c.colour), 0);
        // alphaOutside counts painted pixels outside the disc; reach is how far the farthest of
        // them lies past the disc's edge, e.g. a pixel at x = disc.right() + 3 gives reach 3.
        int alphaOutside = 0, reach = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                if (disc.contains(x, y) || qAlpha(image.pixel(x, y)) == 0) continue;
                ++alphaOutside;
                reach = std::max({reach, disc.left() - x, x - disc.right(), disc.top() - y, y - disc.bottom()});
                // The glow is the dot's own colour.
                if (qAlpha(image.pixel(x, y)) > 40) {
                    EXPECT_LE(colourDistance(QColor(image.pixel(x, y)), c.colour), 3) << x << "," << y;
                }
            }
        // A glow must cover more than 20 pixels outside the disc, and none of them may lie more
        // than 4 px from its edge.
        if (c.glows) {
            EXPECT_GT(alphaOutside, 20);
            EXPECT_LE(reach, 4);
        } else {
            EXPECT_EQ(alphaOutside, 0);
        }
    }
}

TEST(AudioLevelView, FillsFromTheLeadingEdgeWithTheWholeGradient) {
    const auto scene = strip(Appearance::dark);
    // The strip's background is taken as (36, 40, 46), and the expected track is trackColour
    // composited over it.
    const QColor background(36, 40, 46);
    const QColor track = test::over(AudioLevelView::trackColour(), background);
    for (const char* name : {"level-0", "level-half", "level-full"}) {
        SCOPED_TRACE(name);
        auto* bar = test::child<AudioLevelView>(scene, name);
        ASSERT_NE(bar, nullptr);
        const QRect box = test::sceneRect(scene, bar);
        const int row = box.center().y();
        // The fill is the part of the row clearly brighter than the track, inside the track's outline.
        int first = -1, last = -1;
        // The scan starts one pixel in from each side so that the track's outline columns are
        // never taken for fill.
        for (int x = box.left() + 1; x < box.right(); ++x)
            if (scene.image.pixelColor(x, row).lightness() > track.lightness() + 40) {
                if (first < 0) first = x;
                last = x;
            }
        if (bar->level() == 0) {
            EXPECT_EQ(first, -1);
            // Only the track.
            EXPECT_LE(colourDistance(scene.image.pixelColor(box.center().x(), row), track), 1);
            continue;
        }
        // For a box at left 10 and width 200 at level 0.5, the fill should end at 10 + 100 - 1 =
        // 109; at full level the end is capped at the last inner column.
        const int expectedEnd = box.left() + int(box.width() * bar->level()) - 1;
        EXPECT_EQ(first, box.left() + 1);
        EXPECT_NEAR(last, std::min(expectedEnd, box.right() - 1), 1);
        // The gradient must start pale cyan 3 px after its first column and reach the deep colour
        // 3 px before its last.
        EXPECT_LE(colourDistance(scene.image.pixelColor(first + 3, row), frostPaleCyan()), 12);
        EXPECT_LE(colourDistance(scene.image.pixelColor(last - 3, row), frostDeep()), 12);
    }
}

TEST(AudioLevelView, EasesToANewLevelAndReportsItAsItsAccessibleValue) {
    // The manual clock delivers frames only when it is advanced, so the eased fill width can be
    // read at exact times.
    ManualAnimationClock clock;
    AudioLevelView bar(0, &clock);
    // Lets show() lay the widget out and size it without putting a window on screen.
    bar.setAttribute(Qt::WA_DontShowOnScreen);
    bar.resize(200, 6);
    bar.show();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->valueInterface(), nullptr);
    EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 0);

    // The accessible value jumps at once to 50, while the fill still starts at 0 and eases towards
    // half of the 200 px width.
    bar.setLevel(0.5f);
    EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 50);
    EXPECT_DOUBLE_EQ(bar.fillWidth(), 0);
    EXPECT_TRUE(clock.deliversFrames());
    // After 0.05 s the fill is part of the way there; after 0.11 s in all it has reached 100 px
    // and the clock has stopped delivering frames.
    clock.advance(0.05);
    EXPECT_GT(bar.fillWidth(), 0);
    EXPECT_LT(bar.fillWidth(), 100);
    clock.advance(0.06);
    EXPECT_NEAR(bar.fillWidth(), 100, 1e-3);
    EXPECT_FALSE(clock.deliversFrames()) << "no frames once the fill has arrived";

    bar.setLevel(1.4f);  // used as it comes for the fill, clamped for the value
    EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 100);
    clock.advance(0.2);
    // 1.4 × 200 = 280 px, wider than the widget itself, while the accessible value stops at 100.
    EXPECT_NEAR(bar.fillWidth(), 280, 1e-3);
}

}  // namespace
}  // namespace sorvano
