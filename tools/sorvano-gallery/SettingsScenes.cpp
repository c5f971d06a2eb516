// The settings window at its own size, one scene per page state worth seeing.

#include "Gallery.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/Settings/SettingsView.hpp"
#include "Views/Settings/SettingsWindow.hpp"

namespace sorvano::gallery {
namespace {

std::unique_ptr<QWidget> settingsWindow(SceneContext& context, SettingsSection section,
                                        const std::function<void(SettingsSceneServices&)>& setup = {}) {
    auto& services = settingsServices(context);
    if (setup) setup(services);
    std::unique_ptr<QWidget> window(SettingsWindowController::makeWindow(services.windowServices()));
    window->findChild<SettingsView*>()->select(section);
    return window;
}

}  // namespace

GALLERY_SCENE("settings-general", [](SceneContext& context) { return settingsWindow(context, SettingsSection::general); });

}  // namespace sorvano::gallery
