// The App Profiles page with one profile of the user's among the built-in ones, and the profile sheet
// adding a profile, editing the built-in Thunderbird profile, and refusing an application ID.

#include <QLineEdit>

#include "Gallery.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/Settings/AppProfilesTab.hpp"
#include "Views/Settings/ProfileEditSheet.hpp"

namespace sorvano::gallery {
namespace {

std::unique_ptr<QWidget> buildProfiles(SceneContext& context) {
    auto& services = settingsServices(context);
    AppProfile editor;
    editor.id = "5C1B7A44-0D8E-4F57-9A55-2E6B1C9D0F11";
    editor.appBundleIdentifier = "org.kde.kate";
    editor.appName = "Kate";
    editor.formattingMode = TextFormattingMode::code;
    editor.tone = AppProfileTone::technical;
    editor.prefersMarkdown = true;
    editor.autoInsert = false;
    services.profiles->upsert(editor);
    auto page = std::make_unique<AppProfilesTab>(services.profiles);
    page->resize(kSettingsPageWidth, kSettingsPageHeight + 200);
    return page;
}

std::unique_ptr<QWidget> sheetFor(SceneContext& context, std::optional<AppProfile> profile) {
    auto& services = settingsServices(context);
    auto sheet = std::make_unique<ProfileEditSheet>(*services.profiles, std::move(profile), nullptr, [] {});
    sheet->adjustSize();
    return sheet;
}

std::unique_ptr<QWidget> buildAddSheet(SceneContext& context) { return sheetFor(context, std::nullopt); }

std::unique_ptr<QWidget> buildThunderbirdSheet(SceneContext& context) {
    auto& services = settingsServices(context);
    for (const auto& profile : services.profiles->allProfiles(true))
        if (profile.appBundleIdentifier == "thunderbird") return sheetFor(context, profile);
    return sheetFor(context, std::nullopt);
}

/// A new profile whose application ID has a blank in it, as Add refuses it.
void addWithBlankInBundle(QWidget& sheet, SceneContext& context) {
    for (QLineEdit* field : sheet.findChildren<QLineEdit*>()) {
        if (field->accessibleName() == QLatin1String("Application ID")) field->setText(QStringLiteral("my editor"));
        if (field->accessibleName() == QLatin1String("App Name")) field->setText(QStringLiteral("My Editor"));
    }
    if (QAbstractButton* add = buttonOf(sheet, QStringLiteral("Add"))) add->click();
    sheet.adjustSize();
    settleLayouts(sheet, context);
}

}  // namespace

GALLERY_SCENE("settings-profiles", buildProfiles, settleLayouts);
GALLERY_SCENE("profile-sheet-invalid", buildAddSheet, addWithBlankInBundle);
GALLERY_SCENE("profile-sheet-add", buildAddSheet, settleLayouts);
GALLERY_SCENE("profile-sheet-thunderbird", buildThunderbirdSheet, settleLayouts);

}  // namespace sorvano::gallery
