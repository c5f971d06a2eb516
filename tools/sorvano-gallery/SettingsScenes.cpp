// The settings window at its own size, one scene per page state worth seeing; the Model page's error
// alert; and the settings in the control window, the host the program opens.

#include <QMessageBox>

#include "ControlWindow.hpp"
#include "Gallery.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/Settings/HotkeyRecorder.hpp"
#include "Views/Settings/SettingsView.hpp"
#include "Views/Settings/SettingsWindow.hpp"

namespace sorvano::gallery {
namespace {

// Makes fresh services and runs `setup` on them before the window exists, so each page reads the
// scene's state when it is built. The page is then chosen through the window's SettingsView.
std::unique_ptr<QWidget> settingsWindow(SceneContext& context, SettingsSection section,
                                        const std::function<void(SettingsSceneServices&)>& setup = {}) {
    auto& services = settingsServices(context);
    if (setup) setup(services);
    // makeWindow hands back a raw pointer, and the unique_ptr takes ownership of it here.
    std::unique_ptr<QWidget> window(SettingsWindowController::makeWindow(services.windowServices()));
    window->findChild<SettingsView*>()->select(section);
    return window;
}

// Installs two models, shows a third at 37% downloaded and selects one of the installed models, so
// the Model page has rows in three different states.
void modelsInUse(SettingsSceneServices& services) {
    services.models.setInstalledModelIds({"parakeet-tdt-0.6b", "susurra-base"});
    services.models.setDownloadProgress({{"susurra-small", 0.37}});
    services.settings.setSelectedModelId("parakeet-tdt-0.6b");
}

// Stores a chosen hotkey through SettingsManager so the Hotkey page has one to show.
void hotkeyChosen(SettingsSceneServices& services) { services.settings.setHotkey(96, 0x80000); }

// Installs and selects "susurra-small" alone, so the Advanced page shows its settings for that
// model, not the default ones.
void whisperSelected(SettingsSceneServices& services) {
    services.models.setInstalledModelIds({"susurra-small"});
    services.settings.setSelectedModelId("susurra-small");
}

void toggleMode(SettingsSceneServices& services) { services.settings.setDictationMode(DictationMode::toggle); }

/// Deleting a model fails; the page reports it in its alert, which is what the scene shows.
std::unique_ptr<QWidget> modelErrorAlert(SceneContext& context) {
    // The window is turned into a shared_ptr and kept in the context, because the scene returns
    // the alert and the window must stay alive while the alert is rendered.
    std::shared_ptr<QWidget> window = settingsWindow(context, SettingsSection::model, [](SettingsSceneServices& s) {
        modelsInUse(s);
        s.models.failDeletesWith("Could not remove the model folder: Permission denied");
    });
    context.keepAlive.push_back(window);
    // The click ends in the service's `deleteModel`, which throws the failure message set above,
    // and the page reports it in the alert found next. If no button has this name, nothing is
    // clicked.
    if (QAbstractButton* trash = buttonOf(*window, QStringLiteral("Delete model Susurra Base"))) trash->click();
    auto* alert = window->findChild<QMessageBox*>();
    return std::unique_ptr<QWidget>(alert);
}

// Puts the settings view into the control window beside a blank placeholder page, with 1 as the
// last argument where the History scenes pass 0.
std::unique_ptr<QWidget> settingsInControlWindow(SceneContext& context) {
    auto& services = settingsServices(context);
    return controlWindow(new QWidget, new SettingsView(services.windowServices()), 1);
}

// Does nothing if the page has no HotkeyRecorder.
void startRecording(QWidget& window, SceneContext&) {
    if (auto* recorder = window.findChild<HotkeyRecorder*>()) recorder->toggleRecording();
}

}  // namespace

GALLERY_SCENE("settings-general", [](SceneContext& c) { return settingsWindow(c, SettingsSection::general); },
              settleLayouts);
GALLERY_SCENE("settings-model", [](SceneContext& c) { return settingsWindow(c, SettingsSection::model, modelsInUse); },
              settleLayouts);
GALLERY_SCENE("settings-hotkey",
              [](SceneContext& c) { return settingsWindow(c, SettingsSection::hotkey, hotkeyChosen); }, settleLayouts);
// Recording starts before the layouts are settled, so the rows the recorder changes are laid out
// before the render.
GALLERY_SCENE("settings-hotkey-recording", [](SceneContext& c) { return settingsWindow(c, SettingsSection::hotkey); },
              [](QWidget& window, SceneContext& c) {
                  startRecording(window, c);
                  settleLayouts(window, c);
              });
GALLERY_SCENE("settings-advanced-parakeet",
              [](SceneContext& c) { return settingsWindow(c, SettingsSection::advanced); }, settleLayouts);
GALLERY_SCENE("settings-advanced-susurra",
              [](SceneContext& c) { return settingsWindow(c, SettingsSection::advanced, whisperSelected); },
              settleLayouts);
GALLERY_SCENE("settings-general-toggle",
              [](SceneContext& c) { return settingsWindow(c, SettingsSection::general, toggleMode); },
              settleLayouts);
GALLERY_SCENE("settings-hotkey-toggle",
              [](SceneContext& c) { return settingsWindow(c, SettingsSection::hotkey, toggleMode); },
              settleLayouts);
GALLERY_SCENE("settings-window-formatting", [](SceneContext& c) { return settingsWindow(c, SettingsSection::formatting); },
              settleLayouts);
GALLERY_SCENE("settings-window-profiles", [](SceneContext& c) { return settingsWindow(c, SettingsSection::appProfiles); },
              settleLayouts);
GALLERY_SCENE("settings-window-diagnostics",
              [](SceneContext& c) { return settingsWindow(c, SettingsSection::diagnostics); }, settleLayouts);
GALLERY_SCENE("settings-model-error-alert", modelErrorAlert, settleLayouts);
GALLERY_SCENE("control-window-settings", settingsInControlWindow, settleLayouts);

}  // namespace sorvano::gallery
