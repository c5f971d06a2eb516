// The setup window. Shown: from show(...) to the first painted frame of the window (goal: under
// 150 ms). Poll tick: the GUI thread's share of one permission-poll tick with the desktop's real
// permission checks (goal: under 5 ms), and the whole round trip through the worker that reads them.
// Closed: timer events delivered in the 1.5 s after the window was closed (goal: none).

#include <benchmark/benchmark.h>

#include "TimerCounter.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimerEvent>

#include "Coordinator/AppState.hpp"
#include "FakeFormatterAvailability.hpp"
#include "FakeModelManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "SetupScenes.hpp"
#include "Shared/UserDefaults.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/Setup/OnboardingView.hpp"
#include "Views/Setup/OnboardingWindowController.hpp"
#include "Views/Setup/SetupPermissions.hpp"

namespace {
using namespace sorvano;

void SetupWindowShown(benchmark::State& bench) {
    gallery::SetupSceneServices services({});
    OnboardingWindowController controller(std::make_shared<InMemoryUserDefaults>(), services.formatterAvailability);
    controller.setActivator([](QWidget&) {});
    for (auto _ : bench) {
        controller.show(services.appState, services.permissionManager, services.modelManager, services.settingsManager,
                        {});
        controller.window()->repaint();
        bench.PauseTiming();
        controller.close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
}
BENCHMARK(SetupWindowShown)->Unit(benchmark::kMillisecond);

/// A shown setup window over the desktop's own permission checks, its poll on a manual clock.
struct PollRig {
    ManualAnimationClock clock;
    gallery::SetupSceneServices services{{}};
    std::unique_ptr<OnboardingView> view;
    PollRig() {
        services.permissionManager = std::make_shared<PermissionManager>();
        view = services.makeView(clock);
        view->show();
        QCoreApplication::processEvents();
    }
    /// Ticks and runs the event loop until the read is applied; returns the GUI thread's milliseconds.
    double tick() {
        bool applied = false;
        auto connection = QObject::connect(&view->permissions(), &SetupPermissions::permissionsRead,
                                           [&] { applied = true; });
        QElapsedTimer gui;
        gui.start();
        clock.advance(SetupPermissions::pollInterval);
        const double guiMs = double(gui.nsecsElapsed()) / 1e6;
        while (!applied) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QObject::disconnect(connection);
        return guiMs;
    }
};

void PermissionPollTickRoundTrip(benchmark::State& bench) {
    PollRig rig;
    for (auto _ : bench) rig.tick();
}
BENCHMARK(PermissionPollTickRoundTrip)->Unit(benchmark::kMillisecond);

void PermissionPollTickGuiThread(benchmark::State& bench) {
    PollRig rig;
    for (auto _ : bench) {
        const double ms = rig.tick();
        // The apply that follows, measured on its own: one state write per flag and the redraw.
        QElapsedTimer apply;
        apply.start();
        rig.services.appState->setHasAccessibilityPermission(rig.services.appState->hasAccessibilityPermission());
        rig.services.appState->setHasMicrophonePermission(rig.services.appState->hasMicrophonePermission());
        QCoreApplication::processEvents();
        bench.SetIterationTime((ms + double(apply.nsecsElapsed()) / 1e6) / 1000.0);
    }
}
BENCHMARK(PermissionPollTickGuiThread)->UseManualTime()->Unit(benchmark::kMillisecond);

void ClosedWindowTimers(benchmark::State& bench) {
    gallery::SetupSceneServices services({});
    TimerCounter counter;
    for (auto _ : bench) {
        OnboardingWindowController controller(std::make_shared<InMemoryUserDefaults>(), services.formatterAvailability);
        controller.setActivator([](QWidget&) {});
        controller.show(services.appState, services.permissionManager, services.modelManager, services.settingsManager,
                        {});
        QCoreApplication::processEvents();
        controller.window()->close();  // the close button: the window stays with its controller
        counter.timers = 0;
        qApp->installEventFilter(&counter);
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        qApp->removeEventFilter(&counter);
    }
    bench.counters["timer_events_after_close"] = counter.timers;
}
BENCHMARK(ClosedWindowTimers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
