// sorvano [--show | --show-panel] [--version]: the tray application. A second launch hands its
// request to the running instance and exits.

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Coordinator/AppCoordinator.hpp"
#include "Shared/BrokenPipes.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Logger.hpp"
#include "Support/DisplayCheck.hpp"
#include "SusurraEngine/ComputeThreads.hpp"
#include "Views/Setup/OnboardingWindowController.hpp"
#include "Views/FrostStyle.hpp"
#include "app/Shell/AppDelegate.hpp"
#include "app/Shell/AppVersion.hpp"
#include "app/Shell/FontConfigHandover.hpp"
#include "app/Shell/MenuBarBrandIcon.hpp"
#include "app/Shell/MenuBarExtra.hpp"
#include "app/Shell/SingleInstance.hpp"
#include "app/Shell/TerminationSignals.hpp"
#include "app/Shell/UnexpectedExitGuard.hpp"
#include "app/Shell/UserDefaultsStore.hpp"

namespace {

constexpr const char* kUsage =
    "usage: sorvano [--show | --show-panel] [--version]\n"
    "  --show        open the control window (of the running instance, if there is one)\n"
    "  --show-panel  open the menu-bar panel at the cursor, for desktops without a tray\n"
    "  --version     print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace sorvano;
    restartWithSleepingComputeThreads(argv);
    QString request;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Sorvano %s (%s)\n", AppVersion::version().c_str(), AppVersion::buildNumber().c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--show") == 0) {
            request = SingleInstance::kShowControlWindow;
        } else if (std::strcmp(argv[i], "--show-panel") == 0) {
            request = SingleInstance::kShowPanel;
        } else {
            std::fprintf(stderr, "sorvano: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    surviveBrokenPipes();
    if (const auto reason = displayUnavailableReason()) {
        std::fprintf(stderr, "sorvano: %s; Sorvano needs an X11 desktop session\n", reason->c_str());
        return 1;
    }

    // Hot keys and typing go through the X server: under Wayland only XWayland windows see them.
    if (const char* session = std::getenv("XDG_SESSION_TYPE"); (session && std::strcmp(session, "wayland") == 0) ||
                                                                (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY")))
        std::fputs("sorvano: this is a Wayland session; global hot keys and typing reach only X11 (XWayland) windows\n",
                   stderr);

    QApplication app(argc, argv);
    const FontConfigHandover fontConfigHandover;  // goes just before the application
    QApplication::setApplicationName(QStringLiteral("Sorvano"));
    QApplication::setApplicationVersion(QString::fromStdString(AppVersion::version()));
    QApplication::setDesktopFileName(QStringLiteral("sorvano"));
    QApplication::setQuitOnLastWindowClosed(false);
    installFrostStyle();
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("sorvano"), MenuBarBrandIcon::icon(app.palette())));

    // Before the instance socket answers: whoever sees it may end this instance at once, and that
    // must be the orderly end, not the signal's default action.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &app, [](int number) {
        Log::info("Shell", "Ending on signal " + std::to_string(number));
        QApplication::quit();
    });

    const EnvironmentMap environment = processEnvironment();
    SingleInstance instance(environment);
    // A plain second launch brings the running instance's window forward; one that meets an instance
    // on its way out waits for it to be gone and runs in its place.
    const QString handedOver = request.isEmpty() ? QString(SingleInstance::kShowControlWindow) : request;
    SingleInstance::Handover handover = instance.sendToRunning(handedOver);
    if (handover == SingleInstance::Handover::noInstance && !instance.listen())
        handover = instance.sendToRunning(handedOver);  // another instance won the race to start
    if (handover == SingleInstance::Handover::delivered) return 0;
    if (handover == SingleInstance::Handover::unanswered) {
        std::fprintf(stderr, "sorvano: the running instance has not answered for %lld seconds; not starting another\n",
                     static_cast<long long>(SingleInstance::kAnswerLimit.count()));
        return 1;
    }

    AppDelegate delegate(makeUserDefaultsStore(environment), environment);
    MenuBarExtra menuBarExtra([&delegate] { return delegate.makeMenuBarPanel(); },
                              {.showHistory = [&delegate] { delegate.showHistoryWindow(); },
                               .showSettings = [&delegate] { delegate.showSettingsWindow(); },
                               .quit = [&delegate] { emit delegate.quitRequested(); }});
    delegate.stepAsideForRecordings(&menuBarExtra.menu());
    QObject::connect(&delegate, &AppDelegate::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::requestReceived, &delegate, [&](const QString& received) {
        if (received == SingleInstance::kShowPanel) {
            menuBarExtra.showPanel(MenuBarExtra::PanelPlace::atCursor);
        } else {
            delegate.showControlWindow();
        }
    });
    // Run inside exec() before it returns, whatever ended the loop, in this order: a launch from the
    // moment the end begins waits for this process to be gone instead of handing its request to it.
    QObject::connect(&app, &QApplication::aboutToQuit, &instance, &SingleInstance::beginEnding);
    QObject::connect(&app, &QApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });

    if (request == SingleInstance::kShowPanel) {
        // The panel belongs to a set-up application: on a first launch the setup window comes instead.
        QObject::connect(
            &delegate.onboardingWindowController(), &OnboardingWindowController::showDecided, &app,
            [&menuBarExtra](bool setupShown) {
                if (!setupShown) menuBarExtra.showPanel(MenuBarExtra::PanelPlace::atCursor);
            },
            Qt::SingleShotConnection);
    }

    // Declared after the delegate: gone before it on a normal return.
    UnexpectedExitGuard exitGuard([&delegate] { delegate.applicationLostDisplay(); });
    delegate.applicationDidFinishLaunching();
    if (AppCoordinator* coordinator = delegate.coordinator()) {
        // A model load and a first recognition are where libraries make state they tear down at exit.
        QObject::connect(coordinator, &AppCoordinator::pipelineActivated, &app, [&exitGuard] { exitGuard.rearm(); });
        QObject::connect(coordinator, &AppCoordinator::finalResultFinished, &app, [&exitGuard, first = true]() mutable {
            if (std::exchange(first, false)) exitGuard.rearm();
        });
    }
    menuBarExtra.show();
    if (request == SingleInstance::kShowControlWindow) delegate.showControlWindow();
    app.exec();
    return 0;
}
