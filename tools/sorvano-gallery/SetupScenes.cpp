// The first-run setup window in the states a user meets: the first launch, a blocked microphone, the
// speech model downloading, waiting for another download of it and failing, the formatter model being prepared and failing, ready, and a
// user who chose a Whisper model.
// The services are the scripted ones of the view tests, so no scene touches a disk, a network or a
// sound server.

#include <QCoreApplication>

#include "FakeFormatterAvailability.hpp"
#include "FakeModelManager.hpp"
#include "Gallery.hpp"
#include "SetupScenes.hpp"
#include "Coordinator/AppState.hpp"
#include "Settings/SettingsManager.hpp"
#include "Views/Setup/ModelDownloadSection.hpp"
#include "Views/Setup/OnboardingView.hpp"
#include "Views/Setup/SetupPermissions.hpp"

namespace sorvano::gallery {

// Builds every service from the scripted fakes. The PermissionManager's callbacks return the fixed
// microphone status, answer any request with whether that status is authorized, and report the
// fixed accessibility flag. AppState is given the same two permissions, so both sources agree.
SetupSceneServices::SetupSceneServices(const SetupSceneState& state)
    : appState(std::make_shared<AppState>()),
      modelManager(std::make_shared<test::FakeModelManager>()),
      settingsManager(std::make_shared<SettingsManager>(std::make_shared<InMemoryUserDefaults>(), EnvironmentMap{})),
      formatterAvailability(std::make_shared<test::FakeFormatterAvailability>()) {
    // Any status other than authorized, denied included, counts as no permission, both in AppState
    // and in the request callback's answer.
    const bool microphone = state.microphone == MicrophoneAuthorizationStatus::authorized;
    const bool accessibility = state.accessibility;
    permissionManager = std::make_shared<PermissionManager>(
        [status = state.microphone] { return status; }, [microphone](std::function<void(bool)> done) { done(microphone); },
        [] {}, [accessibility] { return accessibility; }, [] {});
    appState->setHasMicrophonePermission(microphone);
    appState->setHasAccessibilityPermission(accessibility);
    // A chosen speech model is stored and, if marked installed, listed as installed. With no model
    // chosen, only the fake's flag for the default model files is set.
    if (state.selectedSpeechModel) {
        settingsManager->setSelectedModelId(*state.selectedSpeechModel);
        if (state.speechModelInstalled) modelManager->setInstalledModelIds({*state.selectedSpeechModel});
    } else {
        modelManager->defaultFilesAvailable = state.speechModelInstalled;
    }
    if (state.formatterModelReady) modelManager->setInstalledFormatterModelIds({modelManager->formatterModelId});
    // Makes the formatter availability fake answer "unavailable" for the formatter model, with the
    // given reason.
    if (state.engineUnavailableReason)
        formatterAvailability->answers[modelManager->formatterModelId] = {false, *state.engineUnavailableReason};
}

// The view runs on the scene's clock, and its activate callback does nothing. A given microphone
// status is also pushed into the view's permission section after the view is built.
std::unique_ptr<OnboardingView> SetupSceneServices::makeView(AnimationClock& clock,
                                                            std::optional<MicrophoneAuthorizationStatus> status) {
    OnboardingViewOptions options;
    options.clock = &clock;
    options.formatterAvailability = formatterAvailability;
    options.activate = [] {};
    auto view = std::make_unique<OnboardingView>(appState, modelManager, permissionManager, settingsManager, [] {},
                                                 options);
    if (status) view->permissions().setMicrophoneStatus(*status);
    view->setWindowTitle(QStringLiteral("Sorvano Setup"));
    view->resize(480, 580);
    return view;
}

namespace {

enum class Stage {
    firstLaunch,
    micBlocked,
    downloading42,
    waitingForAnotherDownload,
    downloadFailed,
    formatterPreparing,
    formatterFailed,
    ready,
    whisperUser,
};

// The first four stages keep the default SetupSceneState and differ only in `prepare`. Micblocked
// denies the microphone but grants accessibility. The formatter stages grant the microphone and
// install the speech model, leaving accessibility at its default. Ready also gives the formatter
// engine a reason for being unavailable. WhisperUser selects and installs
// "susurra-large-v3-turbo".
SetupSceneState stateOf(Stage stage) {
    SetupSceneState state;
    switch (stage) {
    case Stage::firstLaunch:
    case Stage::downloading42:
    case Stage::waitingForAnotherDownload:
    case Stage::downloadFailed: break;
    case Stage::micBlocked:
        state.microphone = MicrophoneAuthorizationStatus::denied;
        state.accessibility = true;
        break;
    case Stage::formatterPreparing:
    case Stage::formatterFailed:
        state.microphone = MicrophoneAuthorizationStatus::authorized;
        state.speechModelInstalled = true;
        break;
    case Stage::ready:
        state.microphone = MicrophoneAuthorizationStatus::authorized;
        state.accessibility = true;
        state.speechModelInstalled = true;
        state.formatterModelReady = true;
        state.engineUnavailableReason = "mlx_lm module unavailable";
        break;
    case Stage::whisperUser:
        state.microphone = MicrophoneAuthorizationStatus::authorized;
        state.accessibility = true;
        state.speechModelInstalled = true;
        state.selectedSpeechModel = "susurra-large-v3-turbo";
        state.formatterModelReady = true;
        break;
    }
    return state;
}

// The services are the first object pushed into keepAlive, and `prepare` depends on that when it
// reads them back.
std::unique_ptr<QWidget> build(SceneContext& context, Stage stage) {
    const SetupSceneState state = stateOf(stage);
    auto services = std::make_shared<SetupSceneServices>(state);
    context.keepAlive.push_back(services);
    return services->makeView(context.clock, state.microphone);
}

// Plays the change that makes each stage after the view is built. For downloading42, 0.427 is set
// as the speech model's progress and the clock moves on by one progressInterval of the section, so
// the section can pick the value up before the render.
void prepare(SceneContext& context, Stage stage) {
    // This cast is valid only because `build` pushed the SetupSceneServices first.
    auto& services = *static_cast<SetupSceneServices*>(context.keepAlive.front().get());
    auto& models = *services.modelManager;
    const std::string speech = ModelDownloadSection::speechModelId;
    switch (stage) {
    case Stage::downloading42:
        models.setDownloadProgress({{speech, 0.427}});
        context.clock.advance(ModelDownloadSection::progressInterval);
        break;
    case Stage::waitingForAnotherDownload:
        // The waiting message is built from the speech model's ID, so it names the same model the
        // section shows.
        models.setDownloadWaits({{speech, "Another download of " + speech + " is under way (process 4242); waiting..."}});
        context.clock.advance(ModelDownloadSection::progressInterval);
        break;
    // Fails the download started last; this relies on the view having started at least one
    // download while it was built.
    case Stage::downloadFailed:
        models.jobs.back()->finish(ModelDownloadJob::Outcome::failed,
                                   QStringLiteral("No network connection: could not reach huggingface.co. Downloading "
                                                  "parakeet-tdt-0.6b/encoder-model.onnx failed."));
        break;
    // A progress of 0.01 is enough to show the formatter model as being prepared, without a job
    // being finished.
    case Stage::formatterPreparing: models.setFormatterDownloadProgress({{models.formatterModelId, 0.01}}); break;
    case Stage::formatterFailed:
        models.jobs.back()->finish(ModelDownloadJob::Outcome::failed,
                                   QStringLiteral("Could not write the formatter marker: Permission denied"));
        break;
    default: break;
    }
    // A change of a nested label's height reaches the window's layout one posted request per level.
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// As with the overlay scenes, the stage is pasted into both lambdas as a token, so neither lambda
// captures anything and the widget passed to `prepare` is not used.
#define SETUP_SCENE(name, stage)                                                               \
    GALLERY_SCENE(name, [](SceneContext& c) { return build(c, stage); },                        \
                  [](QWidget&, SceneContext& c) { prepare(c, stage); })

SETUP_SCENE("setup-first-launch", Stage::firstLaunch);
SETUP_SCENE("setup-mic-blocked", Stage::micBlocked);
SETUP_SCENE("setup-downloading-42", Stage::downloading42);
SETUP_SCENE("setup-waiting-for-another-download", Stage::waitingForAnotherDownload);
SETUP_SCENE("setup-download-failed", Stage::downloadFailed);
SETUP_SCENE("setup-formatter-preparing", Stage::formatterPreparing);
SETUP_SCENE("setup-formatter-failed", Stage::formatterFailed);
SETUP_SCENE("setup-ready", Stage::ready);
SETUP_SCENE("setup-whisper-user", Stage::whisperUser);

}  // namespace
}  // namespace sorvano::gallery
