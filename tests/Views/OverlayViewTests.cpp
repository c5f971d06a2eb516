/*
 * Tests the overlay's drawing through gallery scenes rendered in the dark appearance, along with
 * the pure bar-height function and the animation phases on a manual clock. render looks up a named
 * scene, finds the overlay widget in it and takes the OverlayState the scene's context keeps
 * alive. backdrop paints the same backdrop the scenes draw on, so any pixel that differs was drawn
 * by the overlay. The parameterised test bounds every changed pixel to the glow ellipse or the
 * chip. The chip tests check content width, bar placement, unclipped tall bars and determinism.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "ViewProbes.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/FrostGradientOverlay.hpp"
#include "Views/OverlayState.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;
using test::colourDistance;
using test::pixel;

struct BarCase {
    float level;
    int index;
    double height;
};

// Silence keeps every bar at the 4-px minimum. At level 1, bar 11 peaks at 27.88 px, just under a
// 28-px frame, and the two end bars stay at 4.
TEST(WaveformBar, HeightsFollowTheEnvelopeAndJitter) {
    const BarCase cases[] = {
        {0.0f, 0, 4},      {0.0f, 11, 4},    {0.0f, 23, 4},  // silence: every bar at the minimum
        {1.0f, 11, 27.88}, {1.0f, 12, 18.65}, {1.0f, 4, 16.51},
        {1.0f, 0, 4},      {1.0f, 23, 4},  // the envelope is 0 at both ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " bar " << c.index);
        // The 0.005 tolerance allows for rounding in the two-decimal expected heights.
        EXPECT_NEAR(waveformBarHeight(c.level, c.index, GlassChip::fullBarCount), c.height, 0.005);
    }
    // Silence gives exactly 4 for every one of the 24 bars, not merely close to 4.
    for (int i = 0; i < GlassChip::fullBarCount; ++i) EXPECT_EQ(waveformBarHeight(0, i, 24), 4);
    // At level 2 the peak bar exceeds maxBarHeight, so heights are left for the drawing to handle.
    EXPECT_GT(waveformBarHeight(2.0f, 11, 24), GlassChip::maxBarHeight);  // not clamped
    EXPECT_EQ(GlassChip::chipContentWidth, 141);
}

struct Scene {
    gallery::Rendered rendered;
    FrostGradientOverlay* overlay;
    OverlayState* state;
};

Scene render(const char* name) {
    const auto* scene = gallery::findScene(name);
    EXPECT_NE(scene, nullptr) << name;
    Scene result{gallery::render(*scene, Appearance::dark), nullptr, nullptr};
    result.overlay = test::child<FrostGradientOverlay>(result.rendered, "overlay");
    // The scene's context keeps the OverlayState first in keepAlive, which the static_cast relies
    // on.
    result.state = static_cast<OverlayState*>(result.rendered.context->keepAlive.front().get());
    return result;
}

// An ARGB32 canvas of the scene's size, painted with the bare gallery backdrop for pixel
// comparison.
QImage backdrop(QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    QPainter painter(&image);
    gallery::paintBackdrop(painter, image.rect());
    return image;
}

// x of the trailing edge of the last bar, and of the chip's content start.
int contentLeft(const QRect& chip) { return chip.left() + GlassChip::horizontalPadding; }

struct OverlayCase {
    const char* scene;
    bool bottom;
    bool chip;
};

class OverlayRender : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayRender, GlowStaysInsideItsEllipseAndTheChipSitsTwentyPixelsFromTheEdge) {
    const auto param = GetParam();
    const Scene scene = render(param.scene);
    ASSERT_NE(scene.overlay, nullptr);
    const QImage& image = scene.rendered.image;
    const QImage desktop = backdrop(image.size());
    const int w = image.width(), h = image.height();
    const QRect chip = scene.overlay->chipRect();
    // QRect::bottom is inclusive, hence the extra - 1. With h = 300 and chip.bottom() = 279, the
    // margin is 20.
    EXPECT_EQ(param.bottom ? h - chip.bottom() - 1 : chip.top(), GlassChip::edgeMargin);

    int changed = 0, outside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (image.pixel(x, y) == desktop.pixel(x, y)) continue;
            ++changed;
            const int fromEdge = param.bottom ? h - 1 - y : y;
            // The glow region spans 0.3 w + 1 px either side of the centre and 90 rows from the
            // edge. For w = 1280, that is x from 255 to 1024.
            const bool inGlow = std::abs(x + 0.5 - w / 2.0) <= 0.3 * w + 1 && fromEdge < 90;
            if (!inGlow && !chip.contains(x, y)) ++outside;
        }
    // More than 1000 changed pixels shows that the overlay drew something, so a blank render
    // cannot pass the bound check.
    EXPECT_GT(changed, 1000);
    EXPECT_EQ(outside, 0);

    // The glow is strongest at the middle of the edge and gone 90 px in.
    const int edgeRow = param.bottom ? h - 3 : 2;
    // Two rows from the edge, 200 px left of centre, the glow must differ from the desktop by more
    // than 10.
    EXPECT_GT(colourDistance(pixel(image, w / 2 - 200, edgeRow), pixel(desktop, w / 2 - 200, edgeRow)), 10);
    const int deepRow = param.bottom ? h - 91 : 90;
    // 90 rows in, the glow has faded out and the pixel is untouched.
    EXPECT_EQ(image.pixel(w / 2, deepRow), desktop.pixel(w / 2, deepRow));

    if (param.chip) {
        // The chip's dark glass is darker than the glow just outside it, beside the bars.
        const int inside = param.bottom ? chip.bottom() - 3 : chip.top() + 3;
        const int above = param.bottom ? chip.bottom() + 3 : chip.top() - 3;
        EXPECT_LT(pixel(image, chip.left() + 8, inside).lightness() + 10, pixel(image, chip.left() + 8, above).lightness());
    }
}

// The empty prefix leaves the scene name as the test name. Hyphens become underscores because
// gtest parameter names may only hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, OverlayRender,
                         ::testing::Values(OverlayCase{"overlay-recording", false, true},
                                           OverlayCase{"overlay-recording-bottom", true, true},
                                           OverlayCase{"overlay-transcribing", false, true},
                                           OverlayCase{"overlay-transcribing-bottom", true, true},
                                           OverlayCase{"overlay-finished", false, false},
                                           OverlayCase{"overlay-finished-bottom", true, false},
                                           OverlayCase{"overlay-fading", false, false},
                                           OverlayCase{"overlay-fading-bottom", true, false}),
                         [](const auto& info) {
                             std::string name = info.param.scene;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(OverlayChip, KeepsItsContentWidthWithTheSpinnerAndDrawsTallBarsUnclipped) {
    for (const char* name : {"overlay-recording", "overlay-transcribing"}) {
        SCOPED_TRACE(name);
        const Scene scene = render(name);
        const QRect chip = scene.overlay->chipRect();
        const int middle = chip.center().y();
        const QImage& image = scene.rendered.image;
        // The last bar ends at the content's 141st pixel; past it lies the chip's glass.
        const int end = contentLeft(chip) + GlassChip::chipContentWidth;
        // A drop in lightness of more than 40 across the content's end shows the last bar ends
        // there.
        EXPECT_GT(pixel(image, end - 2, middle).lightness(), pixel(image, end + 1, middle).lightness() + 40);
        // Bars begin at the content's start, or after the spinner.
        const bool processing = scene.state->isProcessing();
        // In the processing state, the spinner and its spacing come before the first bar.
        const int firstBar = contentLeft(chip) + (processing ? GlassChip::spinnerSize + GlassChip::spinnerSpacing : 0);
        EXPECT_GT(pixel(image, firstBar + 1, middle).lightness(), pixel(image, firstBar - 2, middle).lightness() + 40);
    }

    // Level 2: the middle bar grows past its 28-px frame and past the chip's edge, and is still drawn.
    Scene scene = render("overlay-recording");
    // The level is set on the state and the clock moved 0.2 s, so the bars follow. The widget is
    // then grabbed afresh, because rendered.image still holds the earlier frame.
    scene.state->setAudioLevel(2.0f);
    scene.rendered.context->clock.advance(0.2);
    const QImage image = scene.rendered.widget->grab().toImage();
    const QRect chip = scene.overlay->chipRect();
    // One pixel into bar 11, the tallest bar per the envelope.
    const int bar = contentLeft(chip) + 11 * (GlassChip::barWidth + GlassChip::barSpacing) + 1;
    const int frameTop = chip.top() + GlassChip::verticalPadding;
    // Light pixels 8 px above the bar frame, and 4 px above the chip itself, show the bar is drawn
    // past both.
    EXPECT_GT(pixel(image, bar, frameTop - 8).lightness(), 150);
    EXPECT_GT(pixel(image, bar, chip.top() - 4).lightness(), 150);
}

/// The tallest vertical run of pixels clearly lighter than `glass` in the columns [left, right).
int tallestLightRun(const QImage& image, int left, int right, const QRect& rows, const QColor& glass) {
    // The run resets at each column's top and at every pixel not more than 20 lighter than the
    // glass. rows is inclusive at both ends.
    int tallest = 0;
    for (int x = left; x < right; ++x) {
        int run = 0;
        for (int y = rows.top(); y <= rows.bottom(); ++y) {
            run = pixel(image, x, y).lightness() > glass.lightness() + 20 ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
    }
    return tallest;
}

TEST(OverlayChip, LeavesWithTheContentItHad) {
    // The chip leaving after a transcription still shows its spinner and its 20 flat bars, not the 24
    // level bars of a recording, however far the level stood.
    for (const char* name : {"overlay-finished", "overlay-finished-bottom"}) {
        SCOPED_TRACE(name);
        const Scene scene = render(name);
        ASSERT_FALSE(scene.state->isProcessing());
        ASSERT_FALSE(scene.state->isStreaming());
        const QImage& image = scene.rendered.image;
        const QRect chip = scene.overlay->chipRect();
        // The glass colour is sampled 6 px inside the chip's left edge, clear of content.
        const QColor glass = pixel(image, chip.left() + 6, chip.center().y());
        const int left = contentLeft(chip);
        const int bars = left + GlassChip::spinnerSize + GlassChip::spinnerSpacing;
        // A light run of at least 7 px in the spinner's columns shows the spinner is still drawn.
        EXPECT_GE(tallestLightRun(image, left, left + GlassChip::spinnerSize, chip, glass), 7) << "the spinner is gone";
        // Flat bars keep every light run in the bar columns to 6 px or less.
        EXPECT_LE(tallestLightRun(image, bars, left + GlassChip::chipContentWidth, chip, glass), 6)
            << "the bars follow the level again";
    }
}

// Two renders of the same scene must match pixel for pixel, so nothing random enters the drawing.
TEST(OverlayChip, TheSameLevelRendersTheSamePixels) {
    const Scene first = render("overlay-recording");
    const Scene second = render("overlay-recording");
    EXPECT_EQ(first.rendered.image, second.rendered.image);
}

TEST(OverlayAnimations, RunOnlyWhileShownAndRestartTheSheen) {
    ManualAnimationClock clock;
    OverlayState state;
    FrostGradientOverlay overlay(state, OverlayPosition::top, clock);
    // Qt then runs show and hide events without mapping a real window.
    overlay.setAttribute(Qt::WA_DontShowOnScreen);
    overlay.resize(1280, FrostGradientOverlay::overlayHeight);
    EXPECT_FALSE(clock.deliversFrames());
    // Before the first show, the sheen waits at -1.0 and no frames are requested.
    EXPECT_DOUBLE_EQ(overlay.phases().shimmerOffset, -1.0);

    overlay.show();
    EXPECT_TRUE(overlay.animationsRunning());
    EXPECT_TRUE(clock.deliversFrames());
    // Showing starts the frames and puts the sheen at -0.2, where it holds for the first second.
    EXPECT_DOUBLE_EQ(overlay.phases().shimmerOffset, -0.2);
    clock.advance(0.9);
    EXPECT_DOUBLE_EQ(overlay.phases().shimmerOffset, -0.2) << "the sheen waits a second";
    clock.advance(1.1);
    const OverlayPhases running = overlay.phases();
    EXPECT_GT(running.shimmerOffset, 0.3);
    EXPECT_GT(running.breathing, 0.9);
    EXPECT_GT(running.auroraOffset, 0.1);

    // A level change while hidden starts nothing; the frames stop with the view.
    overlay.hide();
    EXPECT_FALSE(overlay.animationsRunning());
    EXPECT_FALSE(clock.deliversFrames());
    // Neither a level change nor streaming restarts frames on a hidden view, so the phases stay
    // frozen through 3 s.
    state.setAudioLevel(0.5f);
    state.setStreaming(true);
    EXPECT_FALSE(clock.deliversFrames());
    const OverlayPhases frozen = overlay.phases();
    clock.advance(3);
    EXPECT_DOUBLE_EQ(overlay.phases().shimmerOffset, frozen.shimmerOffset);

    overlay.show();
    // Each show restarts the sheen at -0.2.
    EXPECT_DOUBLE_EQ(overlay.phases().shimmerOffset, -0.2);
    EXPECT_TRUE(clock.deliversFrames());
    overlay.hide();
    EXPECT_FALSE(clock.deliversFrames());
}

}  // namespace
}  // namespace sorvano
