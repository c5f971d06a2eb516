/*
 * Checks the overlay's real windows on a test X server and skips when no server is available. The
 * fixture maps a full-screen Desktop widget that paints one known colour and counts the clicks
 * that reach it, so screenshots and clicks sent with xdotool show what the overlay lets through.
 * With a compositor, the overlay is a 300-px strip at the chosen edge that passes clicks, tints
 * only a glow region and takes no focus. Without one, it is a compact centred chip that changes no
 * pixel outside itself and logs the fallback once.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "QtTestMain.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/FrostGradientOverlay.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/OverlayState.hpp"
#include "Views/TranscriptionOverlayController.hpp"

// The overlay's real windows on the test's own X server: with and without a compositing manager.

namespace sorvano {
namespace {

/// A full-screen plain window standing for the desktop; it counts the clicks that reach it.
class Desktop : public QWidget {
public:
    // Bypassing the window manager keeps the window at the exact screen geometry with no
    // decoration.
    Desktop() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }
    int clicks = 0;
    QPoint lastClick;

protected:
    // The screenshots compare pixels against this fixed colour.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(120, 60, 40)); }
    void mousePressEvent(QMouseEvent* event) override {
        ++clicks;
        // The widget covers the primary screen, so its local point is the screen point that the
        // test compares against.
        lastClick = event->position().toPoint();
    }
};

class OverlayPanel : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::qtTestServer();
        // A skip in SetUp also skips the test body.
        if (!server) GTEST_SKIP() << "running off screen: no real windows";
        desktop.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop));
    }
    // Starting the compositor reports whether it came up. Stopping always counts as success,
    // through the comma operator.
    bool composite(bool on) { return on ? server->startCompositor() : (server->stopCompositor(), true); }
    // grabWindow(0) captures the whole screen. RGB32 drops alpha, so pixels compare by colour
    // alone.
    QImage screenshot() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); }
    /// Shows the overlay and waits until the server has mapped and drawn it.
    void showOverlay(TranscriptionOverlayController& controller) {
        controller.showStreaming();
        // qWaitFor spins the event loop until the posted show has built and mapped the panel.
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller.panel() && controller.panel()->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.panel()));
    }

    test::XTestServer* server = nullptr;
    Desktop desktop;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
};

TEST_F(OverlayPanel, SpansTheScreenAtTheChosenEdgeAndLetsClicksThrough) {
    ASSERT_TRUE(composite(true)) << "xcompmgr";
    for (OverlayPosition position : {OverlayPosition::top, OverlayPosition::bottom}) {
        SCOPED_TRACE(position == OverlayPosition::top ? "top" : "bottom");
        TranscriptionOverlayController controller([position] { return position; });
        showOverlay(controller);
        // For a screen 1080 px high, the bottom strip starts at row 780.
        const QRect expected(0, position == OverlayPosition::top ? 0 : screen.height() - 300, screen.width(), 300);
        EXPECT_EQ(controller.panel()->geometry(), expected);
        EXPECT_FALSE(controller.panel()->view().isCompact());
        EXPECT_FALSE(controller.panel()->isActiveWindow()) << "the overlay takes no focus";

        // A click in the strip, beside the chip, reaches the window below.
        const QPoint inStrip(screen.width() / 2 + 150, expected.top() + 40);
        // Counting clicks before and after tells this click apart from earlier clicks in the loop.
        const int before = desktop.clicks;
        ASSERT_EQ(test::runCommand("xdotool mousemove " + std::to_string(inStrip.x()) + " " + std::to_string(inStrip.y()) +
                                   " click 1"),
                  0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.clicks > before; }));
        EXPECT_EQ(desktop.lastClick, inStrip);

        // The strip is translucent: the glow tints the desktop at the edge, the rest of it shows through.
        const QImage shot = screenshot();
        const QColor desk(120, 60, 40);
        // The edge row lies 3 px from the chosen edge. The inner row lies 200 px in, beyond the
        // glow's reach.
        const int edge = position == OverlayPosition::top ? 3 : screen.height() - 4;
        const int inner = position == OverlayPosition::top ? 200 : screen.height() - 201;
        // Sampled 200 px left of centre, the glow raises blue by more than 40 over the desktop
        // colour.
        EXPECT_GT(shot.pixelColor(screen.width() / 2 - 200, edge).blue(), desk.blue() + 40);
        EXPECT_EQ(shot.pixelColor(screen.width() / 2, inner), desk);
        // x = 40 lies outside the glow's horizontal extent, so the desktop shows there unchanged.
        EXPECT_EQ(shot.pixelColor(40, edge), desk);
        controller.hide();
        // hide keeps the panel and only unmaps it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.panel()->isVisible(); }));
    }
}

TEST_F(OverlayPanel, WithoutACompositorShowsTheCompactPanelAndLeavesTheDesktopAlone) {
    composite(false);
    ScopedLogCapture log;
    TranscriptionOverlayController controller;
    // Processing pending events first keeps them out of the baseline screenshot.
    QTest::qWait(0);
    const QImage before = screenshot();
    showOverlay(controller);
    EXPECT_TRUE(controller.panel()->view().isCompact());
    const QRect chip = controller.panel()->geometry();
    EXPECT_EQ(chip.size(), FrostGradientOverlay::compactSize());
    // The chip sits edgeMargin below the top of the screen and is centred horizontally.
    EXPECT_EQ(chip.top(), GlassChip::edgeMargin);
    EXPECT_EQ(chip.center().x(), screen.center().x());

    const QImage after = screenshot();
    int changedOutside = 0;
    // Only the first 300 rows are scanned, the band a full strip would cover. Every pixel there
    // outside the chip must be unchanged.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < screen.width(); ++x)
            if (!chip.contains(x, y) && after.pixel(x, y) != before.pixel(x, y)) ++changedOutside;
    EXPECT_EQ(changedOutside, 0) << "no black band";
    // The chip sits on the opaque dark page colour.
    const QColor corner = after.pixelColor(chip.left() + 6, chip.center().y());
    // The summed blue and red distance from the dark page colour must stay under 12.
    EXPECT_LT(std::abs(corner.blue() - frostWindowDark().blue()) + std::abs(corner.red() - frostWindowDark().red()), 12);

    // Reported once, however often it shows.
    controller.hide();
    showOverlay(controller);
    EXPECT_NE(log.text().find("compact"), std::string::npos);
    // The first and last match sit at the same offset only when "compact" appears exactly once.
    EXPECT_EQ(log.text().find("compact"), log.text().rfind("compact"));
    controller.hide();
}

TEST_F(OverlayPanel, TakesNoFocusFromTheFocusedWindow) {
    ASSERT_TRUE(composite(true));
    QLineEdit field;
    field.setGeometry(200, 400, 300, 30);
    field.show();
    field.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&field));
    TranscriptionOverlayController controller;
    showOverlay(controller);
    EXPECT_EQ(QGuiApplication::focusWindow(), field.windowHandle());
    EXPECT_TRUE(field.hasFocus());
    controller.hide();
}

}  // namespace
}  // namespace sorvano
