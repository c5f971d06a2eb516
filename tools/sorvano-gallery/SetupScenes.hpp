#pragma once
// The scripted services behind the setup window's scenes; the view tests build the same ones.

#include <memory>
#include <optional>
#include <string>

#include "Services/PermissionManager.hpp"

namespace sorvano {
class AnimationClock;
class AppState;
class OnboardingView;
class SettingsManager;
namespace test {
class FakeFormatterAvailability;
class FakeModelManager;
}  // namespace test
}  // namespace sorvano

namespace sorvano::gallery {

struct SetupSceneState {
    MicrophoneAuthorizationStatus microphone = MicrophoneAuthorizationStatus::notDetermined;
    bool accessibility = false;
    bool speechModelInstalled = false;
    /// The speech model chosen in the settings; none for the default one.
    std::optional<std::string> selectedSpeechModel;
    bool formatterModelReady = false;
    std::optional<std::string> engineUnavailableReason;
};

struct SetupSceneServices {
    explicit SetupSceneServices(const SetupSceneState& state);
    /// A setup view at the window's size on these services, its poll and progress on `clock`.
    std::unique_ptr<OnboardingView> makeView(AnimationClock& clock,
                                             std::optional<MicrophoneAuthorizationStatus> status = std::nullopt);

    std::shared_ptr<AppState> appState;
    std::shared_ptr<test::FakeModelManager> modelManager;
    std::shared_ptr<PermissionManager> permissionManager;
    std::shared_ptr<SettingsManager> settingsManager;
    std::shared_ptr<test::FakeFormatterAvailability> formatterAvailability;
};

}  // namespace sorvano::gallery
