/*
 * Checks the overlay controller's timing and threading on a manual animation clock, so a test
 * decides when time moves. Controller calls post their work to the GUI thread, so nothing changes
 * until the event loop is pumped. Advancing the clock fires the controller's scheduled steps. A
 * dismissal flashes at once, starts the fade at 0.8 s and orders the panel out at 1.3 s. The table
 * test gives each edge case a fresh Rig, and the last test checks that calls made on a worker
 * thread arrive in the order they were made.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <functional>
#include <thread>
#include <vector>

#include "Views/AnimationClock.hpp"
#include "Views/FrostGradientOverlay.hpp"
#include "Views/OverlayState.hpp"
#include "Views/TranscriptionOverlayController.hpp"

namespace sorvano {
namespace {

// A controller on a manual clock, on a composited desktop, at an edge the test moves.
struct Rig {
    // Time moves only when the test calls advance. It is declared before the controller, and so
    // built first, because the controller holds its address.
    ManualAnimationClock clock;
    OverlayPosition position = OverlayPosition::top;
    // The position lambda reads the member each time the controller calls it, so a test can move
    // the edge between shows. The last callback always returns true, which the rig uses for a
    // composited desktop.
    TranscriptionOverlayController controller{[this] { return position; }, &clock, [] { return true; }};

    /// Runs what the calls posted to the GUI thread.
    void pump() { QCoreApplication::processEvents(); }
    // The first pump runs posted calls at the current time, before the clock moves. The second
    // pump runs whatever the fired steps posted in turn.
    void advance(double seconds) {
        pump();
        clock.advance(seconds);
        pump();
    }
    const OverlayState& state() const { return controller.overlayState(); }
    // The panel stays null until the first show has run on the GUI thread.
    bool shown() const { return controller.panel() && controller.panel()->isVisible(); }
    /// Nothing of the overlay runs: no frames, no pending step.
    bool idle() const { return !clock.deliversFrames() && clock.pendingCalls() == 0; }
};

TEST(OverlayController, DismissalFlashesFadesAndOrdersOutOnItsTimeline) {
    Rig rig;
    rig.controller.showProcessing();
    EXPECT_EQ(rig.controller.panel(), nullptr) << "operations run later, on the GUI thread";
    // Running the posted showProcessing builds the panel and maps it.
    rig.pump();
    ASSERT_TRUE(rig.shown());
    EXPECT_TRUE(rig.state().isProcessing());
    EXPECT_FALSE(rig.state().isStreaming());

    rig.controller.dismiss();
    rig.pump();
    EXPECT_FALSE(rig.state().isProcessing());
    EXPECT_TRUE(rig.state().isFinal());
    EXPECT_DOUBLE_EQ(rig.state().flashOpacity(), 0) << "eased down from 0.35 by the view";
    EXPECT_DOUBLE_EQ(rig.state().flashAnimationSeconds(), 0.6);

    // At 0.79 s the fade, due at 0.8 s, has not started yet.
    rig.advance(0.79);
    EXPECT_DOUBLE_EQ(rig.state().opacity(), 1.0);
    rig.advance(0.02);  // 0.81 s: the fade has begun
    // The state holds the fade's end value of 0 from the moment the fade starts. The view animates
    // towards it.
    EXPECT_DOUBLE_EQ(rig.state().opacity(), 0.0);
    EXPECT_TRUE(rig.shown());
    rig.advance(0.48);  // 1.29 s
    EXPECT_TRUE(rig.shown());
    // The order-out is due at 1.3 s, between 1.29 s and 1.31 s.
    rig.advance(0.02);  // 1.31 s: ordered out, ready for the next show
    EXPECT_FALSE(rig.shown());
    // Ordering out resets opacity and the final flag, so the next show starts clean.
    EXPECT_DOUBLE_EQ(rig.state().opacity(), 1.0);
    EXPECT_FALSE(rig.state().isFinal());
    EXPECT_TRUE(rig.idle()) << "after order-out no overlay animation or timer runs";
}

// play drives a fresh rig through the case and check asserts on the rig it leaves behind.
struct EdgeCase {
    const char* name;
    std::function<void(Rig&)> play;
    std::function<void(Rig&)> check;
};

TEST(OverlayController, EdgeCasesOfShowsHidesAndDismissals) {
    const EdgeCase cases[] = {
        {"show in the first 0.8 s of a dismissal keeps the overlay up",
         [](Rig& r) {
             r.controller.showProcessing();
             r.controller.dismiss();
             // The show at 0.5 s comes before the fade. The advance of 3 s then passes both the
             // old 0.8 s fade and the 1.3 s order-out.
             r.advance(0.5);
             r.controller.showStreaming();
             r.advance(3);
         },
         [](Rig& r) {
             EXPECT_TRUE(r.shown());
             EXPECT_FALSE(r.state().isFinal());
             EXPECT_TRUE(r.state().isStreaming());
             EXPECT_DOUBLE_EQ(r.state().opacity(), 1.0);
             // No pending calls means the show cancelled the dismissal's fade and order-out, not
             // merely outran them.
             EXPECT_EQ(r.clock.pendingCalls(), 0);
         }},
        {"show during the fade brings the overlay back",
         [](Rig& r) {
             r.controller.showStreaming();
             r.controller.dismiss();
             // 1.0 s lies after the fade's start at 0.8 s and before the order-out at 1.3 s.
             r.advance(1.0);
             EXPECT_DOUBLE_EQ(r.state().opacity(), 0.0);
             r.controller.showProcessing();
             // The advance of 2 s passes the old 1.3 s order-out, and the panel stays up, so the
             // show cancelled it.
             r.advance(2);
         },
         [](Rig& r) {
             EXPECT_TRUE(r.shown());
             EXPECT_TRUE(r.state().isProcessing());
             EXPECT_DOUBLE_EQ(r.state().opacity(), 1.0);
         }},
        {"hide mid-dismissal orders out at once and the later steps do nothing",
         [](Rig& r) {
             r.controller.showProcessing();
             r.controller.dismiss();
             r.advance(1.0);
             r.controller.hide();
             r.pump();
             EXPECT_FALSE(r.shown());
             r.advance(2);
         },
         [](Rig& r) {
             EXPECT_FALSE(r.shown());
             // Unlike the dismissal's own order-out, hide leaves the state final with opacity 0.
             EXPECT_TRUE(r.state().isFinal());
             EXPECT_DOUBLE_EQ(r.state().opacity(), 0.0);
             EXPECT_TRUE(r.idle());
         }},
        {"a second dismissal before the fade replaces the first's",
         [](Rig& r) {
             r.controller.showStreaming();
             r.controller.dismiss();
             r.advance(0.5);
             // Measured from this second call at 0.5 s, the fade is due at 1.3 s and the order-out
             // at 1.8 s. The final advance to 1.85 s passes the order-out.
             r.controller.dismiss();
             r.advance(0.5);  // 1.0 s: the first's fade would have begun
             EXPECT_DOUBLE_EQ(r.state().opacity(), 1.0);
             r.advance(0.35);  // 1.35 s: the second's has
             EXPECT_DOUBLE_EQ(r.state().opacity(), 0.0);
             EXPECT_TRUE(r.shown());
             r.advance(0.5);
         },
         [](Rig& r) {
             EXPECT_FALSE(r.shown());
             EXPECT_TRUE(r.idle());
         }},
        {"a second dismissal after the fade began lets the first order out",
         [](Rig& r) {
             r.controller.showStreaming();
             r.controller.dismiss();
             r.advance(0.9);
             // The second call at 0.9 s schedules a fade at 1.7 s and an order-out at 2.2 s, but
             // the first's order-out at 1.3 s still runs.
             r.controller.dismiss();
             r.advance(0.45);  // 1.35 s: the first's order-out ran
             EXPECT_FALSE(r.shown());
             EXPECT_DOUBLE_EQ(r.state().opacity(), 1.0);
             // The second dismissal's fade lands on a panel that is already hidden. Its order-out
             // at 2.2 s then resets opacity to 1 again.
             r.advance(0.4);  // 1.75 s: the second fades the ordered-out panel
             EXPECT_DOUBLE_EQ(r.state().opacity(), 0.0);
             r.advance(0.5);
         },
         [](Rig& r) {
             EXPECT_FALSE(r.shown());
             EXPECT_DOUBLE_EQ(r.state().opacity(), 1.0);
             EXPECT_FALSE(r.state().isFinal());
             EXPECT_TRUE(r.idle());
         }},
        {"dismiss after streaming only keeps the live chip through flash and fade",
         [](Rig& r) {
             r.controller.showStreaming();
             r.controller.dismiss();
             r.advance(1.0);
             EXPECT_TRUE(r.state().isStreaming());
             EXPECT_TRUE(r.shown());
             r.advance(0.5);
         },
         [](Rig& r) {
             EXPECT_FALSE(r.shown());
             // The streaming flag outlives the order-out; only the final flag and opacity are
             // reset.
             EXPECT_TRUE(r.state().isStreaming());
         }},
        {"a level while hidden is kept for the next show, without building a panel",
         [](Rig& r) {
             // With no panel yet, the level is only stored in the state. dismiss and hide then run
             // with no panel.
             r.controller.updateAudioLevel(0.7f);
             r.controller.dismiss();
             r.controller.hide();
             r.advance(2);
             EXPECT_EQ(r.controller.panel(), nullptr);
             EXPECT_FLOAT_EQ(r.state().audioLevel(), 0.7f);
             r.controller.showStreaming();
             r.pump();
         },
         [](Rig& r) {
             EXPECT_TRUE(r.shown());
             EXPECT_FLOAT_EQ(r.state().audioLevel(), 0.7f);
         }},
        {"a position change drops the panel; the next show is at the new edge",
         [](Rig& r) {
             r.controller.showStreaming();
             r.pump();
             EXPECT_EQ(r.controller.panel()->geometry().top(), QGuiApplication::primaryScreen()->geometry().top());
             // The rig's position lambda now answers bottom. invalidatePanel drops the old panel,
             // so the next show reads the edge again.
             r.position = OverlayPosition::bottom;
             r.controller.invalidatePanel();
             r.pump();
             EXPECT_EQ(r.controller.panel(), nullptr);
             r.controller.showStreaming();
             r.pump();
         },
         [](Rig& r) {
             ASSERT_TRUE(r.shown());
             const QRect screen = QGuiApplication::primaryScreen()->geometry();
             // QRect::bottom is inclusive, so the top edge is bottom + 1 - 300. For a screen 1080
             // px high, bottom is 1079 and the 300-px strip starts at 780.
             EXPECT_EQ(r.controller.panel()->geometry(),
                       QRect(screen.left(), screen.bottom() + 1 - 300, screen.width(), 300));
             EXPECT_EQ(r.controller.panel()->view().position(), OverlayPosition::bottom);
         }},
        {"showFinal flashes without fading or ordering out",
         [](Rig& r) {
             r.controller.showProcessing();
             // showFinal gives the same 0.6 s flash as a dismissal, but schedules nothing, so the
             // advance of 3 s changes nothing.
             r.controller.showFinal();
             r.advance(3);
         },
         [](Rig& r) {
             EXPECT_TRUE(r.shown());
             EXPECT_TRUE(r.state().isFinal());
             EXPECT_DOUBLE_EQ(r.state().flashAnimationSeconds(), 0.6);
             EXPECT_DOUBLE_EQ(r.state().opacity(), 1.0);
             EXPECT_EQ(r.clock.pendingCalls(), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own rig, so no timer or panel carries over from the previous case.
        Rig rig;
        c.play(rig);
        c.check(rig);
    }
}

TEST(OverlayController, CallsFromAWorkerThreadLandInOrder) {
    Rig rig;
    std::vector<float> seen;
    QObject::connect(&rig.controller.overlayState(), &OverlayState::audioLevelChanged,
                     [&] { seen.push_back(rig.state().audioLevel()); });
    std::thread worker([&] {
        rig.controller.showStreaming();
        // Each call from the worker is posted to the GUI thread. The levels go from 0.005 up to
        // 1.0.
        for (int i = 1; i <= 200; ++i) rig.controller.updateAudioLevel(float(i) / 200);
        rig.controller.dismiss();
    });
    // Nothing posted has run yet. The single pump after the join delivers all 202 calls in order.
    worker.join();
    rig.pump();
    ASSERT_EQ(seen.size(), 200u);
    // The worker's float(i) / 200 for i from 1 matches float(i + 1) / 200 here, so the comparison
    // is exact at each index.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_FLOAT_EQ(seen[i], float(i + 1) / 200);
    EXPECT_TRUE(rig.shown());
    // The dismissal has run, but the clock never moved, so the panel is still shown.
    EXPECT_TRUE(rig.state().isFinal());
}

}  // namespace
}  // namespace sorvano
