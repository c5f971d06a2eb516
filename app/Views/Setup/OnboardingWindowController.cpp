/*
 * Decides at launch whether the setup window is needed, and builds, replaces and tears down that
 * window. showIfNeeded reads both permissions through readPermissionsOffGuiThread and writes them
 * and the selected model's presence into the application state. It then either emits
 * showDecided(false) or goes through showWindow, which show also uses but without a microphone
 * status. Each showWindow wraps the caller's completion so that "Get Started" first stores the
 * finished flag, then closes the window through close(), then calls the caller back. window_ is a
 * guarded pointer, so a window destroyed elsewhere reads as null rather than dangling.
 */
#include "Views/Setup/OnboardingWindowController.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "Coordinator/AppState.hpp"
#include "Models/ModelManaging.hpp"
#include "Settings/SettingsKeys.hpp"
#include "Shared/UserDefaults.hpp"
#include "Views/Setup/ModelDownloadSection.hpp"
#include "Views/Setup/OnboardingView.hpp"
#include "Views/Setup/SetupPermissions.hpp"
#include "Views/WindowPlacement.hpp"
#include "Views/WindowFront.hpp"

namespace sorvano {

OnboardingWindowController::OnboardingWindowController(std::shared_ptr<UserDefaults> defaults,
                                                       std::shared_ptr<FormatterAvailabilityProviding> formatterAvailability,
                                                       AnimationClock* clock, QObject* parent)
    : QObject(parent),
      defaults_(std::move(defaults)),
      formatterAvailability_(std::move(formatterAvailability)),
      clock_(clock),
      activate_([](QWidget& window) { bringToFront(window); }) {}

// The controller owns the window; because window_ is a QPointer, this deletes it only while it
// still exists, and deleting null does nothing.
OnboardingWindowController::~OnboardingWindowController() { delete window_.data(); }

OnboardingView* OnboardingWindowController::window() const { return window_; }

bool OnboardingWindowController::hasCompletedOnboarding() const {
    // An absent key reads as false, so a first launch always counts as unfinished.
    return defaults_->boolValue(SettingsKeys::hasCompletedOnboarding).value_or(false);
}

void OnboardingWindowController::showIfNeeded(std::shared_ptr<AppState> appState,
                                              std::shared_ptr<PermissionManager> permissionManager,
                                              std::shared_ptr<ModelManaging> modelManager,
                                              std::shared_ptr<SettingsManager> settingsManager,
                                              std::function<void()> onComplete) {
    // The callback runs later on the GUI thread, and only while this controller, passed as the
    // context, still exists.
    readPermissionsOffGuiThread(
        permissionManager, this,
        [this, appState, permissionManager, modelManager, settingsManager,
         onComplete = std::move(onComplete)](PermissionSnapshot snapshot) mutable {
            appState->setHasMicrophonePermission(snapshot.microphone == MicrophoneAuthorizationStatus::authorized);
            appState->setHasAccessibilityPermission(snapshot.accessibility);
            // The selected model: a user who chose an installed Whisper model is set up.
            appState->setModelsAvailable(modelManager->areModelFilesAvailable(
                ModelDownloadSection::setupModelId(*modelManager, settingsManager.get())));
            // Both conditions are needed: a finished setup whose chosen model files are no longer
            // present shows the window again.
            if (hasCompletedOnboarding() && appState->modelsAvailable()) {
                emit showDecided(false);
                return;
            }
            // The snapshot's microphone status goes on to the window, so a denied or restricted
            // microphone shows "Open Settings" at once rather than after the first poll.
            showWindow(appState, permissionManager, modelManager, settingsManager, std::move(onComplete),
                       snapshot.microphone);
            emit showDecided(true);
        });
}

void OnboardingWindowController::show(std::shared_ptr<AppState> appState,
                                      std::shared_ptr<PermissionManager> permissionManager,
                                      std::shared_ptr<ModelManaging> modelManager,
                                      std::shared_ptr<SettingsManager> settingsManager,
                                      std::function<void()> onComplete) {
    // No snapshot exists on this path, so the microphone status is left for the window's own poll
    // to fill in.
    showWindow(std::move(appState), std::move(permissionManager), std::move(modelManager), std::move(settingsManager),
               std::move(onComplete), std::nullopt);
}

void OnboardingWindowController::showWindow(std::shared_ptr<AppState> appState,
                                            std::shared_ptr<PermissionManager> permissionManager,
                                            std::shared_ptr<ModelManaging> modelManager,
                                            std::shared_ptr<SettingsManager> settingsManager,
                                            std::function<void()> onComplete,
                                            std::optional<MicrophoneAuthorizationStatus> microphone) {
    // The completion may outlive the controller; self then reads null, so only the flag write and
    // the caller's callback run, with defaults kept alive by its captured shared pointer.
    QPointer<OnboardingWindowController> self(this);
    auto completion = [self, defaults = defaults_, onComplete = std::move(onComplete)] {
        defaults->set(SettingsKeys::hasCompletedOnboarding, true);
        if (self) self->close();
        if (onComplete) onComplete();
    };
    // A second show replaces the first window: closing it stops its poll and downloads, and
    // deleteLater frees it once control is back in the event loop.
    if (window_) {
        window_->close();
        window_->deleteLater();
    }

    OnboardingView::Options options;
    options.clock = clock_;
    options.formatterAvailability = formatterAvailability_;
    // Through the controller, so the activator in force also brings the poll's changes forward.
    options.activate = [self] {
        if (self && self->window_) self->activate_(*self->window_);
    };
    auto* window = new OnboardingView(std::move(appState), std::move(modelManager), std::move(permissionManager),
                                      std::move(settingsManager), std::move(completion), std::move(options));
    window_ = window;
    if (microphone) window->permissions().setMicrophoneStatus(*microphone);
    // With delete-on-close off, the close button only hides the window, so window_ keeps pointing
    // at it until close() or the next show.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    window->setWindowTitle(QStringLiteral("Sorvano Setup"));
    window->setMinimumSize(minimumWidth, minimumHeight);
    placeInWorkArea(window, QSize(width, height));
    window->show();
    // activate_ is read at call time, so an activator set with setActivator before show is the one
    // used here.
    activate_(*window);
}

void OnboardingWindowController::close() {
    if (!window_) return;
    OnboardingView* window = window_;
    // window_ is cleared before close(), so anything the close sets off that reaches back into the
    // controller, such as the activate option, finds no window; a second close() returns early.
    window_ = nullptr;
    window->close();
    // "Get Started" closes the window from inside its own button's click.
    window->deleteLater();
}

}  // namespace sorvano
