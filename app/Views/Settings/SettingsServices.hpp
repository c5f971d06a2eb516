#pragma once
// What the settings pages are given: the application's services, and the platform facilities a test
// replaces. The services outlive every settings view built over them.

#include <functional>
#include <memory>
#include <vector>

#include "app/Diagnostics/DiagnosticsViewModel.hpp"
#include "Services/AudioInputDevices.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

class AppProfileManager;
class ApplicationListing;
class CustomVocabularyStore;
class FileChooser;
class FormatterAvailabilityProviding;
class LoginItemService;
class ModelManaging;
class ObservabilityStore;
class SettingsManager;
class UpdaterManager;
class UrlOpener;

struct SettingsServices {
    SettingsManager* settingsManager = nullptr;
    ModelManaging* modelManager = nullptr;
    UpdaterManager* updaterManager = nullptr;
    /// The application's dictionary and profiles; when absent the pages use the one shared store
    /// on `userDefaults` (see vocabulary() and profiles()).
    std::shared_ptr<CustomVocabularyStore> vocabularyStore;
    std::shared_ptr<AppProfileManager> appProfileManager;
    /// May be absent: the application runs without its event store when it cannot be opened.
    std::shared_ptr<ObservabilityStore> observabilityStore;
    /// The user-defaults store the fallback dictionary and profiles live in.
    std::shared_ptr<UserDefaults> userDefaults;

    /// Whether the local model engine can run a formatter model; null: never said to be unable.
    FormatterAvailabilityProviding* formatterAvailability = nullptr;
    /// How the diagnostics page's report reaches the tracker; its defaults when not set.
    DiagnosticsViewModel::Options diagnosticsOptions;

    /// Null: the desktop's file dialogs.
    FileChooser* fileChooser = nullptr;
    /// Null: the desktop's browser.
    UrlOpener* urlOpener = nullptr;
    /// Null: the autostart entry of the user's configuration folder.
    std::shared_ptr<LoginItemService> loginItem;
    /// The applications the profile sheet offers; null: those of the desktop ($DISPLAY).
    std::shared_ptr<const ApplicationListing> applicationListing;
    /// Lists the capture devices; called off the GUI thread. Empty: the sound server's sources.
    std::function<std::vector<AudioInputDevice>()> listAudioInputDevices;

    /// The dictionary store: the one given, else the one shared store on "sorvano.customVocabulary".
    std::shared_ptr<CustomVocabularyStore> vocabulary() const;
    /// The profile manager: the one given, else the one shared manager on "sorvano.appProfiles".
    std::shared_ptr<AppProfileManager> profiles() const;
    std::shared_ptr<const ApplicationListing> applications() const;
    FileChooser& files() const;
    UrlOpener& urls() const;
    std::shared_ptr<LoginItemService> loginItemService() const;
    /// The device lister to run on a worker: the one given, else the sound server's.
    std::function<std::vector<AudioInputDevice>()> audioInputDeviceLister() const;
    /// diagnosticsOptions, with the tracker address the user defaults name when none was given.
    DiagnosticsViewModel::Options diagnostics() const;
};

}  // namespace sorvano
