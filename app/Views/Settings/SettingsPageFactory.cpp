/*
 * Maps a settings section to a newly allocated page widget and hands each page the services it
 * takes. Optional facilities go through SettingsServices' accessors, so their fallbacks apply. The
 * page is returned without a parent, and the caller reparents it.
 */
#include "Views/Settings/SettingsPageFactory.hpp"

#include "Observability/ObservabilityStore.hpp"
#include "Views/Settings/AdvancedSettingsTab.hpp"
#include "Views/Settings/AppProfilesTab.hpp"
#include "Views/Settings/DiagnosticsSettingsTab.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"
#include "Views/Settings/GeneralSettingsTab.hpp"
#include "Views/Settings/HotkeySettingsTab.hpp"
#include "Views/Settings/ModelSettingsTab.hpp"

namespace sorvano {

// settingsManager is dereferenced for most sections, and modelManager and updaterManager for some,
// so those pointers must be set for the sections that use them.
QWidget* makeSettingsPage(SettingsSection section, const SettingsServices& services) {
    QWidget* page = nullptr;
    switch (section) {
        case SettingsSection::general:
            // loginItemService() makes a new LoginItemService when the host gave none.
            page = new GeneralSettingsTab(*services.settingsManager, *services.updaterManager,
                                          services.loginItemService());
            break;
        case SettingsSection::model:
            page = new ModelSettingsTab(*services.settingsManager, *services.modelManager);
            break;
        case SettingsSection::hotkey:
            page = new HotkeySettingsTab(*services.settingsManager);
            break;
        case SettingsSection::advanced:
            page = new AdvancedSettingsTab(*services.settingsManager, *services.modelManager, services.files(),
                                           services.audioInputDeviceLister());
            break;
        case SettingsSection::formatting:
            page = new FormattingSettingsTab(*services.settingsManager, *services.modelManager, services.vocabulary(),
                                             services.formatterAvailability, services.files());
            break;
        case SettingsSection::appProfiles:
            page = new AppProfilesTab(services.profiles(), services.applications());
            break;
        case SettingsSection::diagnostics:
            page = new DiagnosticsSettingsTab(services.observabilityStore, *services.settingsManager,
                                              services.diagnostics(), services.files(), services.urls());
            break;
    }
    // Names the page after its section's raw value, for example "settings-page-appProfiles" for
    // the App Profiles section.
    page->setObjectName(QStringLiteral("settings-page-") + QString::fromLatin1(rawValue(section).data(), qsizetype(rawValue(section).size())));
    return page;
}

}  // namespace sorvano
