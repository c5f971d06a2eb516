// The tray panel in the states a user meets: idle, listening, transcribing, a microphone error, the
// reason a dictation was not inserted, long texts cut to their lines, and an update on offer.

#include "Coordinator/AppState.hpp"
#include "Gallery.hpp"
#include "Services/ManualUpdateController.hpp"
#include "Services/UpdaterManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/UserDefaults.hpp"
#include "Views/MenuBarView.hpp"

namespace sorvano::gallery {
namespace {

// Holds what a panel reads: the pipeline state, settings over empty in-memory defaults and an
// empty environment, and an updater whose controller is a ManualUpdateController. Each scene makes
// its own set and keeps it in the context, so no two scenes share state.
struct PanelServices {
    AppState appState;
    SettingsManager settings{std::make_shared<InMemoryUserDefaults>(), EnvironmentMap{}};
    UpdaterManager updater{[](UpdaterDelegate&) { return std::make_unique<ManualUpdateController>(); }};
};

using Setup = void (*)(PanelServices&);

// Returns a build function that captures `setup` and calls it before the view is made, so the
// view's first paint already shows the state. `setup` is called with no null check, so every scene
// passes a function, even one that does nothing.
std::function<std::unique_ptr<QWidget>(SceneContext&)> panel(Setup setup) {
    return [setup](SceneContext& context) -> std::unique_ptr<QWidget> {
        auto services = std::make_shared<PanelServices>();
        context.keepAlive.push_back(services);
        setup(*services);
        // The view runs on the context's clock, so a scene's prepare step can move its animations
        // forward by hand; the default MenuBarActions are passed as they stand.
        auto view = std::make_unique<MenuBarView>(services->appState, services->settings, services->updater,
                                                  MenuBarActions{}, &context.clock);
        // A scene's top widget must come back at its final size, so the panel takes its size hint
        // here, after setup has filled in the texts that decide its height.
        view->adjustSize();
        return view;
    };
}

// Does nothing, because `panel` always calls its setup; the panel shows the state AppState starts
// in.
void idle(PanelServices&) {}

// A level of 0.6 is the target the level bar eases toward; only the scene built from this state
// also uses `settle`, which lets the bar reach that level.
void listening(PanelServices& s) {
    s.appState.setPipelineState(PipelineState::capturing);
    s.appState.setAudioLevel(0.6f);
    s.appState.setLastTranscription("Let's meet on Thursday to go over the draft.");
}

// The selected mode (clean) and the effective mode (email) differ, with the profile "Mail" active,
// so the panel has two different modes to show.
void transcribing(PanelServices& s) {
    s.appState.setPipelineState(PipelineState::transcribing);
    s.appState.setAudioLevel(0.7f);
    s.appState.setLastTranscription("Let's meet on Thursday to go over the draft.");
    s.appState.setActiveProfileName(std::string("Mail"));
    s.appState.setSelectedFormattingMode(TextFormattingMode::clean);
    s.appState.setEffectiveFormattingMode(TextFormattingMode::email);
}

// Turns the microphone permission off and gives the error message that goes with it.
void errorMicrophone(PanelServices& s) {
    s.appState.setHasMicrophonePermission(false);
    s.appState.setErrorMessage(std::string("Microphone permission is required. Allow Sorvano to use a capture device."));
}

/// The longest reason a dictation was not inserted, word for word as the application gives it.
void errorReason(PanelServices& s) {
    s.appState.setHasMicrophonePermission(true);
    s.appState.setLastTranscription("Let's meet on Thursday to go over the draft.");
    s.appState.setErrorMessage(std::string(
        "The text was not inserted: the window the text was meant for did not say in time, over the accessibility "
        "bus, whether a menu is open in it. It is kept in the history."));
}

// Every text here is longer than the panel is wide, and a profile, two different modes and a
// post-processing status are all set, so each line of the panel is filled at once.
void longTexts(PanelServices& s) {
    s.appState.setLastTranscription(
        "This is a long dictation that goes on and on. It covers the agenda for the quarter, the hiring plan, "
        "the budget for the new office and a few notes about the launch that nobody wanted to write down.");
    s.appState.setErrorMessage(std::string(
        "The formatter stopped before it finished, so the raw text was inserted instead. Check the model on the "
        "Model page and try again later."));
    s.appState.setHasMicrophonePermission(true);
    s.appState.setActiveProfileName(std::string("Code editor"));
    s.appState.setSelectedFormattingMode(TextFormattingMode::raw);
    s.appState.setEffectiveFormattingMode(TextFormattingMode::code);
    s.appState.setPostProcessingStatus(
        "AI formatting skipped: the formatter model is still loading. The text was cleaned with the dictionary "
        "and the voice commands only, and will be formatted next time.");
}

// Stores a hotkey and tells the updater that version 1.2.3 was found, as a check that found an
// update would.
void update(PanelServices& s) {
    s.settings.setHotkey(0x0F, 0x40000 | 0x20000);
    s.updater.didFindValidUpdate("1.2.3");
}

/// The level bar eases to its value; the render shows it arrived.
void settle(QWidget&, SceneContext& context) { context.clock.advance(0.5); }

}  // namespace

GALLERY_SCENE("menubar-idle", panel(idle));
// Only this scene advances the clock after layout; the others render at the clock's starting time.
GALLERY_SCENE("menubar-listening", panel(listening), settle);
GALLERY_SCENE("menubar-transcribing", panel(transcribing));
GALLERY_SCENE("menubar-error-mic", panel(errorMicrophone));
GALLERY_SCENE("menubar-error-reason", panel(errorReason));
GALLERY_SCENE("menubar-long", panel(longTexts));
GALLERY_SCENE("menubar-update", panel(update));

}  // namespace sorvano::gallery
