#include "Views/Settings/SettingsPageFactory.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "Observability/ObservabilityStore.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/Settings/AppProfilesTab.hpp"
#include "Views/Settings/DiagnosticsSettingsTab.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"

namespace sorvano {
namespace {

/// A section whose page is not part of this build yet.
QWidget* emptyPage(SettingsSection section) {
    auto* page = new FrostContentBackground;
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(QString::fromUtf8(label(section).data(), qsizetype(label(section).size())), page);
    title->setEnabled(false);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    return page;
}

}  // namespace

QWidget* makeSettingsPage(SettingsSection section, const SettingsServices& services) {
    QWidget* page = nullptr;
    switch (section) {
        case SettingsSection::general:
        case SettingsSection::model:
        case SettingsSection::hotkey:
        case SettingsSection::advanced:
            page = emptyPage(section);
            break;
        case SettingsSection::formatting:
            page = new FormattingSettingsTab(*services.settingsManager, *services.modelManager, services.vocabulary(),
                                             services.formatterAvailability, services.files());
            break;
        case SettingsSection::appProfiles:
            page = new AppProfilesTab(services.profiles());
            break;
        case SettingsSection::diagnostics:
            page = new DiagnosticsSettingsTab(services.observabilityStore, *services.settingsManager,
                                              services.diagnostics(), services.files(), services.urls());
            break;
    }
    page->setObjectName(QStringLiteral("settings-page-") + QString::fromLatin1(rawValue(section).data(), qsizetype(rawValue(section).size())));
    return page;
}

}  // namespace sorvano
