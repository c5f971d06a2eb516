#pragma once
// The services a settings page is built from, real where it matters: the settings file in a temporary
// folder with the stores over it, a scripted model service, file chooser and browser.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <memory>

#include "FakeFormatterAvailability.hpp"
#include "FakeModelManager.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "TestSupport.hpp"
#include "Views/FileChooser.hpp"
#include "Views/UrlOpener.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano::test {

struct SettingsPageFixture {
    TempDir dir;
    fs::path configFile = dir / "config" / "Sorvano" / "Sorvano.conf";
    std::shared_ptr<QSettingsUserDefaults> defaults = std::make_shared<QSettingsUserDefaults>(configFile);
    SettingsManager settings{defaults, EnvironmentMap{}};
    std::shared_ptr<CustomVocabularyStore> vocabulary =
        sharedStore<CustomVocabularyStore>(*defaults, CustomVocabularyStore::defaultKey);
    std::shared_ptr<AppProfileManager> profiles = sharedStore<AppProfileManager>(*defaults, AppProfileManager::defaultKey);
    FakeModelManager models;
    FakeFormatterAvailability availability;
    ScriptedFileChooser fileChooser;
    RecordingUrlOpener urlOpener;

    /// The dictionary as a fresh process would read it from the settings file.
    std::vector<PersonalDictionaryEntry> storedEntries() const {
        QSettingsUserDefaults reread(configFile);
        return CustomVocabularyStore(reread, CustomVocabularyStore::defaultKey).allEntries();
    }
    std::vector<AppProfile> storedProfiles() const {
        QSettingsUserDefaults reread(configFile);
        return AppProfileManager(reread, AppProfileManager::defaultKey).allProfiles(false);
    }
};

/// Labels under `root` whose text is exactly `text`, shown or not.
inline QList<QLabel*> labelsWithText(const QWidget* root, const QString& text) {
    QList<QLabel*> found;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text) found << label;
    return found;
}

/// Whether `widget` would be on screen when its window is: it and every parent up to `root` are not hidden.
inline bool shownUnder(const QWidget* widget, const QWidget* root) {
    for (const QWidget* w = widget; w && w != root; w = w->parentWidget())
        if (w->isHidden()) return false;
    return true;
}

/// The texts of the shown labels under `root`, in creation order.
inline QStringList shownTexts(const QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (shownUnder(label, root) && !label->text().isEmpty()) texts << label->text();
    return texts;
}

template <typename T = QAbstractButton>
T* buttonNamed(const QWidget* root, const QString& name) {
    for (T* button : root->findChildren<T*>())
        if ((button->accessibleName() == name || button->text() == name) && shownUnder(button, root)) return button;
    return nullptr;
}

}  // namespace sorvano::test
