// Overlay frame cost: one full 1920x300 frame painted on the CPU raster engine, as the 60 Hz animation
// paints it (goal: under 2 ms). Hidden overlay: timer events delivered while the overlay is ordered out
// after a dismissal (goal: none).

#include <benchmark/benchmark.h>

#include "TimerCounter.hpp"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimerEvent>

#include "Views/AnimationClock.hpp"
#include "Views/FrostGradientOverlay.hpp"
#include "Views/OverlayState.hpp"
#include "Views/TranscriptionOverlayController.hpp"

namespace {
using namespace sorvano;

void OverlayFrame(benchmark::State& bench) {
    ManualAnimationClock clock;
    OverlayState state;
    state.setStreaming(true);
    state.setAudioLevel(0.6f);
    FrostGradientOverlay overlay(state, OverlayPosition::top, clock);
    overlay.setAttribute(Qt::WA_DontShowOnScreen);
    overlay.resize(1920, FrostGradientOverlay::overlayHeight);
    overlay.show();
    QImage frame(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : bench) {
        clock.advance(1.0 / 60);  // every animated layer moves
        frame.fill(Qt::transparent);
        overlay.render(&frame, QPoint(), QRegion(), QWidget::RenderFlags());
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(OverlayFrame)->Unit(benchmark::kMillisecond);

void HiddenOverlayWakeUps(benchmark::State& bench) {
    TranscriptionOverlayController controller({}, nullptr, [] { return true; });
    TimerCounter counter;
    for (auto _ : bench) {
        controller.showStreaming();
        controller.dismiss();
        QElapsedTimer wait;
        wait.start();
        while (!controller.panel() || controller.panel()->isVisible() || wait.elapsed() < 1500)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // Ordered out: count every timer event of the application for one second.
        counter.timers = 0;
        qApp->installEventFilter(&counter);
        wait.restart();
        while (wait.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        qApp->removeEventFilter(&counter);
    }
    bench.counters["timer_events_per_s_hidden"] = counter.timers;
}
BENCHMARK(HiddenOverlayWakeUps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
