#pragma once
// What the settings window's hosts pass, as tests build it: the page fixture's real settings and stores
// with the scripted model service, plus an update checker answered by hand and the login item in the
// temporary folder.

#include <QApplication>
#include <memory>

#include "Services/LoginItemService.hpp"
#include "Services/ManualUpdateController.hpp"
#include "Services/UpdaterManager.hpp"
#include "SettingsPageFixture.hpp"
#include "Views/Settings/SettingsServices.hpp"

namespace sorvano::test {

struct SettingsFixture : SettingsPageFixture {
    explicit SettingsFixture(bool canCheckForUpdates = true)
        : updater([this, canCheckForUpdates](UpdaterDelegate&) {
              auto made = std::make_unique<ManualUpdateController>(canCheckForUpdates);
              updateController = made.get();
              return made;
          }),
          loginItem(std::make_shared<LoginItemService>(EnvironmentMap{{"XDG_CONFIG_HOME", (dir / "config").string()}},
                                                       "/usr/bin/sorvano")) {
        QApplication::processEvents();  // the update checker's first answer
    }

    SettingsServices services() {
        SettingsServices made;
        made.settingsManager = &settings;
        made.modelManager = &models;
        made.updaterManager = &updater;
        made.vocabularyStore = vocabulary;
        made.appProfileManager = profiles;
        made.userDefaults = defaults;
        made.formatterAvailability = &availability;
        made.fileChooser = &fileChooser;
        made.urlOpener = &urlOpener;
        made.loginItem = loginItem;
        // A copy: the list is read on a worker that may outlive the fixture.
        made.listAudioInputDevices = [devices = audioDevices] { return devices; };
        return made;
    }

    ManualUpdateController* updateController = nullptr;
    UpdaterManager updater;
    std::shared_ptr<LoginItemService> loginItem;
    std::vector<AudioInputDevice> audioDevices;
};

}  // namespace sorvano::test
