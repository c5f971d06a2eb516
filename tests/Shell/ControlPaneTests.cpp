/*
 * Exercises ControlPaneWindowController, which builds a two-tab window on the first showWindow,
 * reuses it while it stays open, and builds a fresh one once closing has deleted it. Each show
 * selects the requested tab and brings the window forward, even from minimised. The tests also pin
 * the window's initial size, its centring, its minimum size, and a background chosen from the
 * application palette once, at build time. The fixture restores the application palette after each
 * test and counts history page builds, so a rebuild can be told apart from a reuse.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>

#include "EventLoop.hpp"
#include "Views/FrostTheme.hpp"
#include "app/Shell/ControlPane.hpp"

namespace sorvano {
namespace {

// Copies the current application palette and changes only the Window role, which is the colour
// backgroundFor decides on.
QPalette paletteWithWindow(QColor window) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, window);
    return palette;
}

class ControlPaneTest : public ::testing::Test {
protected:
    // One test replaces the application-wide palette. Restoring it here keeps later tests from
    // inheriting the dark or light setting.
    void SetUp() override { saved = QApplication::palette(); }
    void TearDown() override { QApplication::setPalette(saved); }

    // The first factory builds the history page and counts each call. In these tests that count
    // moves with windowsBuilt, one page per window.
    ControlPanePages pages() {
        return {[this] {
                    ++historyPagesBuilt;
                    return new QLabel(QStringLiteral("history page"));
                },
                nullptr};
    }
    QPalette saved;
    int historyPagesBuilt = 0;
};

TEST_F(ControlPaneTest, HistoryThenSettingsSwitchesThePageOfTheSameWindow) {
    ControlPaneWindowController controller(pages());
    EXPECT_EQ(controller.window(), nullptr) << "nothing is built before the first show";
    controller.showWindow(ControlPaneTab::history);
    ASSERT_NE(controller.window(), nullptr);
    ASSERT_TRUE(test::waitForWindowExposed(controller.window()));
    EXPECT_EQ(controller.window()->windowTitle(), QStringLiteral("Sorvano"));
    EXPECT_EQ(controller.tabs()->count(), 2);
    EXPECT_EQ(controller.tabs()->tabText(0), QStringLiteral("History"));
    EXPECT_EQ(controller.tabs()->tabText(1), QStringLiteral("Settings"));
    EXPECT_FALSE(controller.tabs()->tabIcon(0).isNull());
    EXPECT_FALSE(controller.tabs()->tabIcon(1).isNull());
    EXPECT_EQ(controller.tabs()->palette().color(QPalette::Highlight), frostAccent()) << "the tabs wear the accent";
    EXPECT_EQ(controller.tabs()->currentIndex(), 0);

    QWidget* first = controller.window();
    // Showing another tab on an open window only switches the page. The pointer stays the same,
    // there is still one build, and the history factory is not called again.
    controller.showWindow(ControlPaneTab::settings);
    EXPECT_EQ(controller.window(), first);
    EXPECT_EQ(controller.windowsBuilt(), 1);
    EXPECT_EQ(controller.tabs()->currentIndex(), 1);
    EXPECT_EQ(historyPagesBuilt, 1);

    // The user's own tab click is what the next show starts from.
    controller.tabs()->setCurrentIndex(0);
    EXPECT_EQ(controller.selection().tab(), ControlPaneTab::history);
}

TEST_F(ControlPaneTest, CloseAndShowBuildsANewCentredWindowOnTheRequestedPage) {
    ControlPaneWindowController controller(pages());
    controller.showWindow(ControlPaneTab::history);
    ASSERT_TRUE(test::waitForWindowExposed(controller.window()));
    QPointer<QWidget> old = controller.window();
    // The old window is resized before closing so that the next window's 980x700 shows sizes are
    // not carried over.
    old->resize(800, 600);
    old->close();
    // The QPointer turns null once the closed window is deleted, and by then the controller's own
    // pointer must be null too.
    ASSERT_TRUE(test::processEventsUntil([&] { return old.isNull(); }));  // deleted on close
    EXPECT_EQ(controller.window(), nullptr);

    controller.showWindow(ControlPaneTab::settings);
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::waitForWindowExposed(window));
    EXPECT_EQ(controller.windowsBuilt(), 2);
    EXPECT_EQ(historyPagesBuilt, 2);
    EXPECT_EQ(controller.tabs()->currentIndex(), 1);
    EXPECT_EQ(window->size(), QSize(980, 700));
    const QPoint screenCentre = window->screen()->availableGeometry().center();
    // The window manager's frame may move the client area by its decoration.
    EXPECT_LE((window->frameGeometry().center() - screenCentre).manhattanLength(), 40)
        << "frame centre " << window->frameGeometry().center().x() << "," << window->frameGeometry().center().y();
    EXPECT_GT(window->x(), 200);  // moved away from the first placement at (200, 200)
}

// A minimised window is still "visible" to the toolkit: showing it again must also bring it back
// from the icon, whichever page is asked for.
TEST_F(ControlPaneTest, AMinimisedWindowIsRestoredRaisedAndFocusedOnEachPage) {
    ControlPaneWindowController controller(pages());
    controller.showWindow(ControlPaneTab::settings);
    QWidget* window = controller.window();
    ASSERT_TRUE(test::waitForWindowExposed(window));
    for (const ControlPaneTab tab : {ControlPaneTab::history, ControlPaneTab::settings}) {
        SCOPED_TRACE(tab == ControlPaneTab::history ? "History" : "Settings");
        // Minimising inside the loop runs the restore check once per tab, so both pages must
        // restore the window, not just the first.
        window->showMinimized();
        ASSERT_TRUE(test::processEventsUntil([&] { return window->isMinimized(); }));
        controller.showWindow(tab);
        EXPECT_EQ(controller.window(), window) << "the same window comes back";
        EXPECT_TRUE(test::processEventsUntil([&] { return !window->isMinimized() && window->isActiveWindow(); }))
            << "state " << int(window->windowState());
        EXPECT_EQ(controller.tabs()->currentIndex(), tab == ControlPaneTab::history ? 0 : 1);
    }
}

TEST_F(ControlPaneTest, CannotBeMadeSmallerThan700By500) {
    ControlPaneWindowController controller(pages());
    controller.showWindow(ControlPaneTab::settings);
    QWidget* window = controller.window();
    ASSERT_TRUE(test::waitForWindowExposed(window));
    EXPECT_EQ(window->minimumSize(), QSize(700, 500));
    window->resize(300, 200);
    // A resize below the minimum is clamped to 700x500 at once, while a larger one is taken as
    // given.
    EXPECT_EQ(window->size(), QSize(700, 500));
    window->resize(1200, 900);
    EXPECT_EQ(window->size(), QSize(1200, 900));
}

TEST_F(ControlPaneTest, BackgroundIsChosenOnceWhenTheWindowIsBuilt) {
    const QColor dark = QColor::fromRgbF(0.08f, 0.12f, 0.18f);
    const QColor light = QColor::fromRgbF(0.94f, 0.97f, 0.99f);
    // backgroundFor is checked on its own first. A Window colour of (30, 30, 30) gives the dark
    // frost background, and (239, 239, 239) gives the light one.
    EXPECT_EQ(ControlPaneWindowController::backgroundFor(paletteWithWindow(QColor(30, 30, 30))), dark);
    EXPECT_EQ(ControlPaneWindowController::backgroundFor(paletteWithWindow(QColor(239, 239, 239))), light);

    QApplication::setPalette(paletteWithWindow(QColor(30, 30, 30)));
    ControlPaneWindowController controller(pages());
    controller.showWindow(ControlPaneTab::settings);
    ASSERT_TRUE(test::waitForWindowExposed(controller.window()));
    EXPECT_EQ(controller.window()->palette().color(QPalette::Window), dark);

    // Changing the application palette after the build must leave the open window's background as
    // it was chosen.
    QApplication::setPalette(paletteWithWindow(QColor(239, 239, 239)));
    QApplication::processEvents();
    EXPECT_EQ(controller.window()->palette().color(QPalette::Window), dark) << "the open window keeps its background";

    // Only a window built after the close picks up the now light palette.
    QPointer<QWidget> old = controller.window();
    old->close();
    ASSERT_TRUE(test::processEventsUntil([&] { return old.isNull(); }));
    controller.showWindow(ControlPaneTab::settings);
    EXPECT_EQ(controller.window()->palette().color(QPalette::Window), light);
}

}  // namespace
}  // namespace sorvano
