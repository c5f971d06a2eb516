/*
 * Resolves each optional facility of SettingsServices to the one the host gave, or else to a
 * default. The dictionary and profile stores fall back to a sharedStore under their type's default
 * key, on the host's user defaults or a process-wide QSettings store. The file chooser and URL
 * opener fall back to their shared instances. The login item and application listing are made
 * afresh on each call when absent.
 */
#include "Views/Settings/SettingsServices.hpp"

#include "Desktop/ApplicationDirectory.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Services/LoginItemService.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Views/FileChooser.hpp"
#include "Views/UrlOpener.hpp"

namespace sorvano {
namespace {

/// The application's own store when a host passes none, so the fallback stores still meet the
/// application's through sharedStore.
UserDefaults& defaultsOf(const SettingsServices& services) {
    // The QSettings-backed store is built on first use and lives until the process ends.
    if (services.userDefaults) return *services.userDefaults;
    static QSettingsUserDefaults standard;
    return standard;
}

}  // namespace

std::shared_ptr<CustomVocabularyStore> SettingsServices::vocabulary() const {
    if (vocabularyStore) return vocabularyStore;
    return sharedStore<CustomVocabularyStore>(defaultsOf(*this), CustomVocabularyStore::defaultKey);
}

std::shared_ptr<AppProfileManager> SettingsServices::profiles() const {
    if (appProfileManager) return appProfileManager;
    return sharedStore<AppProfileManager>(defaultsOf(*this), AppProfileManager::defaultKey);
}

std::shared_ptr<const ApplicationListing> SettingsServices::applications() const {
    if (applicationListing) return applicationListing;
    // Each call without a given listing makes a new DesktopApplications.
    return std::make_shared<DesktopApplications>();
}

FileChooser& SettingsServices::files() const { return fileChooser ? *fileChooser : DialogFileChooser::shared(); }

UrlOpener& SettingsServices::urls() const { return urlOpener ? *urlOpener : DesktopUrlOpener::shared(); }

std::shared_ptr<LoginItemService> SettingsServices::loginItemService() const {
    return loginItem ? loginItem : std::make_shared<LoginItemService>();
}

DiagnosticsViewModel::Options SettingsServices::diagnostics() const {
    DiagnosticsViewModel::Options options = diagnosticsOptions;
    // Only the default tracker address is replaced with the one the user defaults name. An address
    // the host set is kept.
    if (options.issueTrackerURL == kDefaultIssueTrackerURL) options.issueTrackerURL = issueTrackerURL(defaultsOf(*this));
    return options;
}

std::function<std::vector<AudioInputDevice>()> SettingsServices::audioInputDeviceLister() const {
    if (listAudioInputDevices) return listAudioInputDevices;
    // Wrapped in a lambda so the returned function is never empty.
    return [] { return discoverAudioInputDevices(); };
}

}  // namespace sorvano
