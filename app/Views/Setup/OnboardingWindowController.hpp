#pragma once
// Owns the first-run setup window: at launch it refreshes the permission and model flags of the
// application state and shows the window unless the setup was finished before and the selected speech
// model is in place; "Get Started" records the finished setup, closes the window and hands back.
//
//   OnboardingWindowController setup(userDefaults, formatterAvailability);
//   setup.showIfNeeded(appState, permissionManager, modelManager, settingsManager, [] { ... });

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "Services/PermissionManager.hpp"

class QWidget;

namespace sorvano {

class AnimationClock;
class AppState;
class FormatterAvailabilityProviding;
class ModelManaging;
class OnboardingView;
class SettingsManager;
class UserDefaults;

class OnboardingWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int width = 480;
    static constexpr int height = 580;
    static constexpr int minimumWidth = 420;
    static constexpr int minimumHeight = 520;

    /// The finished-setup flag lives in `defaults` (the settings' store) under "hasCompletedOnboarding".
    explicit OnboardingWindowController(std::shared_ptr<UserDefaults> defaults,
                                        std::shared_ptr<FormatterAvailabilityProviding> formatterAvailability = {},
                                        AnimationClock* clock = nullptr, QObject* parent = nullptr);
    ~OnboardingWindowController() override;

    /// False until "Get Started" was pressed once; a missing key reads false.
    bool hasCompletedOnboarding() const;

    /// Reads both permissions off the GUI thread, then on it writes them and the selected speech model's
    /// presence to the application state and shows the window unless the setup is finished and the
    /// model is there. `showDecided` follows either way.
    void showIfNeeded(std::shared_ptr<AppState> appState, std::shared_ptr<PermissionManager> permissionManager,
                      std::shared_ptr<ModelManaging> modelManager, std::shared_ptr<SettingsManager> settingsManager,
                      std::function<void()> onComplete);
    /// Builds the window (replacing one from before), centres it on the primary screen and brings it
    /// to the front.
    void show(std::shared_ptr<AppState> appState, std::shared_ptr<PermissionManager> permissionManager,
              std::shared_ptr<ModelManaging> modelManager, std::shared_ptr<SettingsManager> settingsManager,
              std::function<void()> onComplete);
    /// Closes the window and lets it go.
    void close();

    /// The window from the last show, also after its close button closed it; null after close().
    OnboardingView* window() const;

    /// How the window is brought to the front (raise and activate by default).
    void setActivator(std::function<void(QWidget&)> activate) { activate_ = std::move(activate); }

signals:
    void showDecided(bool shown);

private:
    void showWindow(std::shared_ptr<AppState> appState, std::shared_ptr<PermissionManager> permissionManager,
                    std::shared_ptr<ModelManaging> modelManager, std::shared_ptr<SettingsManager> settingsManager,
                    std::function<void()> onComplete, std::optional<MicrophoneAuthorizationStatus> microphone);

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<FormatterAvailabilityProviding> formatterAvailability_;
    AnimationClock* clock_;
    std::function<void(QWidget&)> activate_;
    QPointer<OnboardingView> window_;
};

}  // namespace sorvano
