// The setup window and its controller: when launch shows it, the window itself, "Get Started", the
// close button, and the keyboard.

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "SetupRig.hpp"
#include "Settings/SettingsKeys.hpp"
#include "Views/Setup/OnboardingWindowController.hpp"

// Xlib's macros must come after every Qt header.
#include <X11/Xlib.h>

namespace sorvano {
namespace {

using Outcome = ModelDownloadJob::Outcome;
using MicStatus = MicrophoneAuthorizationStatus;
using test::SetupRig;

/// A controller over the rig's services, its activations counted by the rig.
struct ControllerRig : SetupRig {
    // The controller shares the rig's settings store, formatter availability and manual clock, so
    // its timers advance only with the rig's clock.
    OnboardingWindowController controller{defaults, availability, &clock};
    int pipelineRequests = 0;

    ControllerRig() {
        // Each time the controller brings the window forward, the rig's activation count grows by
        // one.
        controller.setActivator([this](QWidget&) { ++activations; });
    }
    /// Runs showIfNeeded to its decision.
    bool launch() {
        // The spy exists before showIfNeeded because the decision may be emitted during the call;
        // it is waited for only if nothing arrived yet.
        QSignalSpy decided(&controller, &OnboardingWindowController::showDecided);
        controller.showIfNeeded(appState, permissionManager, models, settings, [this] { ++pipelineRequests; });
        // A throw instead of ASSERT, because gtest's ASSERT macros return void and cannot be used
        // in a function returning bool.
        if (decided.isEmpty() && !decided.wait(10000)) throw std::runtime_error("showIfNeeded decided nothing");
        pump();
        // The first decision's argument tells whether the window was shown.
        return decided.front().at(0).toBool();
    }
    OnboardingView& window() { return *controller.window(); }
};

/// The window manager's close button: WM_DELETE_WINDOW sent to the window, as the title bar sends it.
void pressCloseButton(QWidget& window) {
    // A separate connection to the X server, so the message reaches the window through the server
    // the way a title-bar close does.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.winId();
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // WM_PROTOCOLS messages carry the protocol atom in the first data word and a timestamp in the
    // second; format 32 makes the data words longs.
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window.winId(), False, NoEventMask, &event);
    // Closing the connection flushes the queued event to the server.
    XCloseDisplay(display);
}

// xcb is Qt's platform name for X11, which the close-button test needs.
bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

TEST(SetupWindow, LaunchShowsTheWindowUnlessSetUpAndTheSelectedModelIsThere) {
    const std::string whisper = "susurra-base";
    const struct {
        bool completed;
        const char* selected;  // null: never chosen, the default model
        bool parakeetPresent;
        bool whisperPresent;
        bool shown;
    } cases[] = {
        {false, nullptr, false, false, true},
        {false, nullptr, true, false, true},
        {true, nullptr, false, false, true},
        {true, nullptr, true, false, false},
        // A user who chose an installed Whisper model is set up, with or without Parakeet.
        {true, "susurra-base", false, true, false},
        {true, "susurra-base", true, false, true},
        {false, "susurra-base", false, true, true},
        // An id the catalogue does not know stands for the default model.
        {true, "no-such-model", true, false, false},
    };
    for (const auto& c : cases) {
        // The Whisper model counts only when its id is chosen; no choice or an unknown id falls
        // back to Parakeet. Example: completed, susurra-base chosen, Parakeet present, Whisper
        // absent gives modelPresent false, so the window shows.
        const bool modelPresent = c.selected && std::string(c.selected) == whisper ? c.whisperPresent : c.parakeetPresent;
        SCOPED_TRACE(testing::Message() << "completed " << c.completed << ", selected "
                                        << (c.selected ? c.selected : "default") << ", parakeet " << c.parakeetPresent
                                        << ", whisper " << c.whisperPresent);
        ControllerRig rig;
        if (c.completed) rig.defaults->set(SettingsKeys::hasCompletedOnboarding, true);
        if (c.selected) rig.settings->setSelectedModelId(c.selected);
        rig.models->defaultFilesAvailable = c.parakeetPresent;
        if (c.whisperPresent) rig.models->setInstalledModelIds({whisper});
        rig.permissions.microphone = MicStatus::authorized;
        rig.permissions.accessibility = false;
        rig.appState->setHasMicrophonePermission(false);
        rig.appState->setHasAccessibilityPermission(true);
        // Each state flag is preset to the opposite of what launch should write (microphone false
        // against an authorized status, accessibility true against false, models the reverse of
        // presence), so the checks below show launch overwrote every one.
        rig.appState->setModelsAvailable(!modelPresent);

        EXPECT_EQ(rig.launch(), c.shown);
        EXPECT_EQ(rig.controller.window() != nullptr && rig.controller.window()->isVisible(), c.shown);
        // The decision, the window's visibility and a single activation must all agree.
        EXPECT_EQ(rig.activations, c.shown ? 1 : 0);
        EXPECT_TRUE(rig.appState->hasMicrophonePermission()) << "written in every case";
        EXPECT_FALSE(rig.appState->hasAccessibilityPermission());
        EXPECT_EQ(rig.appState->modelsAvailable(), modelPresent);
        if (c.shown) {
            // The window downloads the model the user needs, and only while it is missing.
            const std::string wanted = c.selected && std::string(c.selected) == whisper ? whisper : rig.speech;
            EXPECT_EQ(rig.jobsFor(wanted), modelPresent ? 0 : 1);
            EXPECT_EQ(rig.jobsFor(wanted == whisper ? rig.speech : whisper), 0);
        }
    }
}

TEST(SetupWindow, OpensTitledAtItsSizeInTheMiddleOfTheScreen) {
    ControllerRig rig;
    // A denied status makes the row show Open Settings, which tells a read at launch apart from
    // the default notDetermined.
    rig.permissions.microphone = MicStatus::denied;
    ASSERT_TRUE(rig.launch());
    OnboardingView& window = rig.window();
    EXPECT_EQ(window.windowTitle(), "Sorvano Setup");
    EXPECT_EQ(window.size(), QSize(480, 580));
    EXPECT_EQ(window.minimumSize(), QSize(420, 520));
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    const QPoint middle = QGuiApplication::primaryScreen()->availableGeometry().center();
    // A Manhattan distance of at most 2 between the window's centre and the screen's available
    // centre allows for rounding.
    EXPECT_LE((window.geometry().center() - middle).manhattanLength(), 2);
    EXPECT_EQ(window.microphoneRow()->button()->text(), "Open Settings")
        << "the status read at launch, before the first poll";
    EXPECT_EQ(window.captionLabel()->text(), "Download the speech model to get started.");
}

TEST(SetupWindow, GetStartedNeedsBothModelsWhateverThePermissions) {
    SetupRig rig;
    // A denied microphone and missing accessibility show that permissions play no part; only the
    // two models gate the button.
    rig.permissions.microphone = MicStatus::denied;
    rig.models->defaultFilesAvailable = true;
    OnboardingView& view = rig.open();
    EXPECT_FALSE(view.getStartedButton()->isEnabled()) << "the formatter model is not ready";
    EXPECT_EQ(view.captionLabel()->text(), "Finishing AI formatting setup before you continue.");
    // Installing the formatter model enables the button without any event pumping in between.
    rig.models->setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    EXPECT_TRUE(view.getStartedButton()->isEnabled());
    EXPECT_FALSE(rig.appState->hasMicrophonePermission());
    EXPECT_FALSE(rig.appState->hasAccessibilityPermission());
    // Losing the speech model disables the button again and brings back the download caption.
    rig.appState->setModelsAvailable(false);
    EXPECT_FALSE(view.getStartedButton()->isEnabled());
    EXPECT_EQ(view.captionLabel()->text(), "Download the speech model to get started.");
}

TEST(SetupWindow, GetStartedRecordsTheSetupTurnsFormattingOnAndHandsBack) {
    ControllerRig rig;
    rig.models->defaultFilesAvailable = true;
    rig.models->setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    ASSERT_TRUE(rig.launch());
    // QPointer becomes null when the window is deleted, so deletion can be checked without
    // touching a dangling pointer.
    QPointer<OnboardingView> window(&rig.window());
    QTest::mouseClick(window->getStartedButton(), Qt::LeftButton);
    rig.pump();

    // Read back from the settings file, as the next launch reads it.
    QSettingsUserDefaults file(rig.defaults->filePath());
    EXPECT_EQ(file.boolValue(SettingsKeys::hasCompletedOnboarding), true);
    EXPECT_EQ(file.stringValue(SettingsKeys::formatterModelId), "qwen3-0.6b-4bit");
    EXPECT_EQ(file.boolValue(SettingsKeys::aiFormattingEnabled), true);
    EXPECT_EQ(file.boolValue(SettingsKeys::postProcessingEnabled), true);
    EXPECT_EQ(rig.pipelineRequests, 1) << "the coordinator is asked to set up its pipeline, once";
    EXPECT_EQ(rig.controller.window(), nullptr);
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    // Whether the window was only hidden or already queued for deletion, delivering deferred
    // deletes must destroy it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(rig.clock.pendingCalls(), 0) << "no timer outlives the window";

    // With setup recorded and both models in place, a second launch shows nothing.
    EXPECT_FALSE(rig.launch()) << "the next launch with the model in place shows nothing";
}

TEST(SetupWindow, TheCloseButtonStopsEverythingAndLeavesTheSetupUnfinished) {
    // The close arrives as an X client message, so other platforms skip the test.
    if (!onX11()) GTEST_SKIP() << "needs the X server's close message";
    ControllerRig rig;
    ASSERT_TRUE(rig.launch());
    OnboardingView& window = rig.window();
    // The window must be mapped on the server before the delete message can reach it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto speechJob = rig.lastJob();
    // Polling and progress copying run while the window is open; both must stop on close.
    ASSERT_TRUE(window.permissions().isPolling());
    ASSERT_TRUE(window.speechSection()->isCopyingProgress());

    pressCloseButton(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 30000));
    EXPECT_FALSE(window.permissions().isPolling());
    EXPECT_FALSE(window.speechSection()->isCopyingProgress());
    EXPECT_EQ(rig.clock.pendingCalls(), 0) << "no timer runs once the window is closed";
    EXPECT_GE(std::count(rig.models->cancelled.begin(), rig.models->cancelled.end(), rig.speech), 2)
        << "the running job and the manager's download of the speech model";
    // Finishing the cancelled job is what lets the state's downloading flag clear.
    speechJob->finish(Outcome::cancelled);
    rig.pump();
    EXPECT_FALSE(rig.appState->isDownloadingModels());

    const int activations = rig.activations;
    rig.permissions.accessibility = true;  // would have pulled the window forward while it polled
    // Five seconds of clock with accessibility now granted would have produced reads and an
    // activation had polling kept running.
    rig.advance(5);
    EXPECT_EQ(rig.activations, activations);
    EXPECT_EQ(rig.permissions.reads.load(), 1) << "only the launch read the permissions";
    EXPECT_EQ(rig.pipelineRequests, 0);
    EXPECT_FALSE(rig.controller.hasCompletedOnboarding());

    // A new controller on the same settings store stands for the next launch; since the close
    // recorded nothing, it must show the window again.
    ControllerRig nextLaunch;
    nextLaunch.defaults = rig.defaults;
    OnboardingWindowController controller(rig.defaults);
    controller.setActivator([](QWidget&) {});
    QSignalSpy decided(&controller, &OnboardingWindowController::showDecided);
    controller.showIfNeeded(nextLaunch.appState, nextLaunch.permissionManager, nextLaunch.models, nextLaunch.settings, {});
    ASSERT_TRUE(decided.wait(10000));
    EXPECT_TRUE(decided.front().at(0).toBool()) << "shown again at the next launch";
}

TEST(SetupWindow, TheFormatterPreparationIsCancelledWhenTheWindowGoes) {
    ControllerRig rig;
    rig.models->defaultFilesAvailable = true;
    ASSERT_TRUE(rig.launch());
    // With the speech files present, launch starts exactly one job for the formatter model.
    ASSERT_EQ(rig.jobsFor("qwen3-0.6b-4bit"), 1);
    rig.window().close();
    // Closing cancels the formatter job once and also asks the manager to cancel the speech
    // download.
    EXPECT_EQ(std::count(rig.models->cancelled.begin(), rig.models->cancelled.end(), "qwen3-0.6b-4bit"), 1);
    EXPECT_TRUE(rig.cancelledDownload(rig.speech)) << "asked whether or not a download runs";
}

TEST(SetupWindow, EveryControlIsReachedByTabAndPressedBySpace) {
    SetupRig rig;
    OnboardingView& view = rig.open();
    view.activateWindow();
    // Tab navigation needs keyboard focus; without an active window the test is skipped rather
    // than failed.
    if (!QTest::qWaitForWindowActive(&view)) GTEST_SKIP() << "the window could not take the focus";

    auto tabStops = [&] {
        std::vector<QString> names;
        // Every walk starts from the microphone Grant button.
        view.microphoneRow()->button()->setFocus(Qt::TabFocusReason);
        QWidget* first = QApplication::focusWidget();
        // At most 20 presses bound the walk if the focus chain never returns to its start.
        for (int i = 0; i < 20; ++i) {
            QWidget* focused = QApplication::focusWidget();
            // The walk stops when focus is lost or comes back round to the first control, so each
            // control's name is collected once.
            if (!focused || (i > 0 && focused == first)) break;
            names.push_back(focused->accessibleName());
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        return names;
    };
    using Names = std::vector<QString>;
    // While the download runs, the speech section offers only Cancel, and the disabled Get Started
    // is not a stop.
    EXPECT_EQ(tabStops(), (Names{"Grant (Microphone)", "Grant (Accessibility)", "Cancel speech model download"}));

    // A failed job puts Download and Retry into the order in place of Cancel.
    rig.lastJob()->finish(Outcome::failed, "The network connection was lost.");
    rig.pump();
    EXPECT_EQ(tabStops(), (Names{"Grant (Microphone)", "Grant (Accessibility)", "Download speech model",
                                 "Retry speech model download"}));
    view.speechSection()->retryButton()->setFocus(Qt::TabFocusReason);
    // Space presses the focused Retry, which starts a second speech job.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(rig.jobsFor(rig.speech), 2) << "Space pressed Retry";
    EXPECT_EQ(QApplication::focusWidget(), view.speechSection()->cancelButton())
        << "the focus moves to the button that took the pressed one's place";

    // With the speech job succeeded and the formatter model installed, Get Started becomes the
    // last stop, and Space on it completes setup.
    rig.lastJob()->finish(Outcome::succeeded);
    rig.models->setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    rig.pump();
    const Names stops = tabStops();
    EXPECT_EQ(stops.back(), "Get Started");
    view.getStartedButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view.getStartedButton(), Qt::Key_Space);
    EXPECT_EQ(rig.completions, 1);

    // Every widget that takes Tab focus must carry an accessible name, so each stop can be
    // announced.
    for (QWidget* control : view.findChildren<QWidget*>()) {
        if (control->focusPolicy() & Qt::TabFocus)
            EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();
    }
}

}  // namespace
}  // namespace sorvano
