/*
 * Tests the application-profile settings page and its edit sheet through their widgets, checking
 * both the rows the page shows and what the profile store keeps. The sheet's text rules are
 * checked first as static calls. The ProfilesPage fixture then builds a page over a fresh
 * SettingsPageFixture store for each test and drives it by clicks and key presses. A round-trip
 * test rereads the settings file after each scenario to confirm the page matches what a later
 * launch loads. One test runs on a live test desktop with xterm and a GTK window to check the
 * application picker and frontmost-app matching.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>
#include <QToolButton>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "AccessibilityBus.hpp"
#include "Desktop/ApplicationDirectory.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "GtkContextWindow.hpp"
#include "SettingsPageFixture.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"
#include "Shared/Identifiers.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/AppProfilesTab.hpp"
#include "Views/Settings/ProfileEditSheet.hpp"

namespace sorvano {
namespace {

// Id the built-in Thunderbird profile has; a user copy saved from its edit sheet must keep it, so
// the copy stands in for that built-in.
const std::string thunderbirdId = "36A2AB37-51D4-44F3-A0D8-EE8698D3A10A";

// Splitting is on commas only: each piece is trimmed of spaces, tabs and newlines, empty pieces
// are dropped, and inner spaces and duplicates are kept. For example, " a , ,b,,c, " gives "a",
// "b", "c".
TEST(ProfileSheetRules, ContextVocabularyIsSplitTrimmedAndKeptInOrder) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {" a , ,b,,c, ", {"a", "b", "c"}},
        {", ,", {}},
        {"", {}},
        {"meeting notes, ETA, ETA", {"meeting notes", "ETA", "ETA"}},
        {"\n tab \t,page", {"tab", "page"}},
    };
    // The input text is streamed into each failure message, so a failing case names itself.
    for (const auto& [text, terms] : cases) EXPECT_EQ(ProfileEditSheet::parseContextVocabulary(text), terms) << text;
}

// Only whitespace inside the id is refused, a tab as well as a space; ids without a dot, even a
// lone ".", pass.
TEST(ProfileSheetRules, ApplicationIdsWithoutADotPassAndBlanksInsideAreRefused) {
    const std::pair<const char*, bool> cases[] = {
        {"firefox", true}, {"org.gnome.Terminal", true}, {"code", true}, {".", true},
        {"my app", false}, {"org.gnome.\tTerminal", false},
    };
    for (const auto& [id, accepted] : cases) {
        const auto problem = ProfileEditSheet::bundleIdentifierProblem(id);
        // No problem means accepted. When a problem is returned, it must be the one fixed message,
        // whatever the whitespace is.
        EXPECT_EQ(!problem.has_value(), accepted) << id;
        if (problem) {
            EXPECT_EQ(*problem, "Application ID must not contain spaces (e.g., org.gnome.Terminal or firefox).");
        }
    }
}

class ProfilesPage : public ::testing::Test {
protected:
    // Each call builds a new page over the fixture's store, so it shows whatever the test has
    // upserted before the call.
    std::unique_ptr<AppProfilesTab> makePage() { return std::make_unique<AppProfilesTab>(f.profiles); }

    // Reads each row's "name" label in the order the page lists its rows; the tests use this order
    // to check sorting.
    static QStringList names(AppProfilesTab& page) {
        QStringList all;
        for (QWidget* row : page.profileRows()) all << row->findChild<QLabel*>("name")->text();
        return all;
    }
    // Returns the first row whose name matches exactly, or nullptr, which the tests use to show
    // that a row is gone.
    static QWidget* rowOf(AppProfilesTab& page, const QString& name) {
        for (QWidget* row : page.profileRows())
            if (row->findChild<QLabel*>("name")->text() == name) return row;
        return nullptr;
    }
    // Exact, case-sensitive match on the bundle id; nullopt when no stored profile has it.
    static std::optional<AppProfile> storedWithBundle(const std::vector<AppProfile>& profiles, const std::string& id) {
        for (const auto& p : profiles)
            if (p.appBundleIdentifier == id) return p;
        return std::nullopt;
    }
    test::SettingsPageFixture f;
};

// With nothing stored, the page falls back to the built-in set, listed by name.
TEST_F(ProfilesPage, AnEmptyStoreListsTheEightBuiltInProfiles) {
    auto page = makePage();
    EXPECT_EQ(names(*page),
              QStringList({"Chrome", "Firefox", "Notes", "Signal", "Slack", "Terminal", "Thunderbird", "VS Code"}));
    struct Row {
        const char* name;
        const char* bundle;
        const char* mode;
        const char* tone;
        bool markdown;
    };
    const Row rows[] = {
        {"Chrome", "google-chrome", "Mode: Clean", "Adaptive", false},
        {"Firefox", "firefox", "Mode: Clean", "Adaptive", false},
        {"Notes", "org.gnome.Notes", "Mode: Clean", "Adaptive", true},
        {"Signal", "signal-desktop", "Mode: Clean", "Casual", false},
        {"Slack", "slack", "Mode: Clean", "Casual", true},
        {"Terminal", "org.gnome.Terminal", "Mode: Clean", "Technical", false},
        {"Thunderbird", "thunderbird", "Mode: Email", "Formal", false},
        {"VS Code", "code", "Mode: Code Comment", "Technical", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget* row = rowOf(*page, r.name);
        ASSERT_NE(row, nullptr);
        EXPECT_NE(row->findChild<QLabel*>("built-in"), nullptr);
        EXPECT_EQ(row->findChild<QLabel*>("bundle")->text(), r.bundle);
        EXPECT_EQ(row->findChild<QLabel*>("mode")->text(), r.mode);
        EXPECT_EQ(row->findChild<QLabel*>("tone")->text(), r.tone);
        // The markdown tag appears only on profiles with markdown on, so its absence is checked
        // too.
        EXPECT_EQ(row->findChild<QLabel*>("markdown") != nullptr, r.markdown);
        EXPECT_EQ(row->findChild<QLabel*>("no-auto-insert"), nullptr);
        ASSERT_NE(row->findChild<QToolButton*>("edit"), nullptr);
        // Each row's edit button says whose profile it edits, as a reader walks the buttons alone.
        EXPECT_EQ(row->findChild<QToolButton*>("edit")->accessibleName(), QStringLiteral("Edit profile for ") + r.name);
        // Built-in rows can be edited but not deleted; a delete button appears only once a user
        // profile takes the row.
        EXPECT_EQ(row->findChild<QToolButton*>("delete"), nullptr);
    }
}

TEST_F(ProfilesPage, NewSheetStartsFromTheDefaultsAndAddsAUserProfile) {
    auto page = makePage();
    EXPECT_EQ(page->addButton()->accessibleName(), "Add Profile");
    page->addButton()->click();
    ProfileEditSheet* sheet = page->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleLabel()->text(), "Add Profile");
    EXPECT_EQ(sheet->saveButton()->text(), "Add");
    EXPECT_EQ(sheet->width(), ProfileEditSheet::kWidth);
    // A new profile starts from fixed defaults: Raw mode, Adaptive tone, auto-insert on and
    // markdown off.
    EXPECT_EQ(sheet->modePicker()->currentText(), "Raw");
    EXPECT_EQ(sheet->tonePicker()->currentText(), "Adaptive");
    EXPECT_EQ(sheet->capitalizationPicker()->currentText(), "Preserve");
    EXPECT_EQ(sheet->punctuationPicker()->currentText(), "Standard");
    EXPECT_TRUE(sheet->autoInsertToggle()->isChecked());
    EXPECT_FALSE(sheet->markdownToggle()->isChecked());
    for (QLineEdit* field : {sheet->bundleIdField(), sheet->appNameField(), sheet->contextVocabularyField(),
                             sheet->customPromptField()})
        EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    // A field that is only whitespace counts as blank, so either blank field keeps Add disabled.
    const std::pair<const char*, const char*> blanks[] = {{" \n", "App"}, {"app", "  "}};
    for (const auto& [bundle, name] : blanks) {
        sheet->bundleIdField()->setText(bundle);
        sheet->appNameField()->setText(name);
        EXPECT_FALSE(sheet->saveButton()->isEnabled());
    }
    // A disabled default button does not answer Return either.
    sheet->show();
    QTest::keyClick(sheet->appNameField(), Qt::Key_Return);
    // The refused Return neither stores anything nor closes the sheet.
    EXPECT_TRUE(f.storedProfiles().empty());
    EXPECT_EQ(page->sheet(), sheet);

    // Leading and trailing spaces should be trimmed on save, giving "org.kde.kate" and "kate
    // editor" with the double space kept.
    sheet->bundleIdField()->setText("  org.kde.kate ");
    sheet->appNameField()->setText(" kate  editor ");
    sheet->autoInsertToggle()->setChecked(false);
    sheet->contextVocabularyField()->setText(" a , ,b,,c, ");
    // A prompt of only spaces is stored as is, as the check below shows, unlike the trimmed id and
    // name.
    sheet->customPromptField()->setText("   ");
    // Return with the default button enabled saves the profile and closes the sheet.
    QTest::keyClick(sheet->appNameField(), Qt::Key_Return);
    EXPECT_EQ(page->sheet(), nullptr);
    const auto stored = f.storedProfiles();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].appBundleIdentifier, "org.kde.kate");
    EXPECT_EQ(stored[0].appName, "kate  editor");
    EXPECT_EQ(stored[0].contextVocabulary, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(stored[0].customPrompt, std::optional<std::string>("   "));
    // A new profile gets a freshly generated UUID, not one derived from its bundle id.
    EXPECT_TRUE(isUUID(stored[0].id));
    // A lower-case name sorts among the others by its letters; auto-insert off shows in the orange that
    // reads on the page.
    EXPECT_EQ(names(*page).indexOf("kate  editor"), names(*page).indexOf("Notes") - 1);
    QLabel* tag = rowOf(*page, "kate  editor")->findChild<QLabel*>("no-auto-insert");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->text(), "No auto-insert");
    EXPECT_EQ(tag->palette().color(tag->foregroundRole()), frostInk(FrostInk::orange, tag->palette()));
}

TEST_F(ProfilesPage, ThunderbirdEditedUnchangedStandsInForTheBuiltInUntilDeleted) {
    auto page = makePage();
    // Clicking edit on a built-in row opens the sheet filled from that built-in, with Save instead
    // of Add.
    rowOf(*page, "Thunderbird")->findChild<QToolButton*>("edit")->click();
    ProfileEditSheet* sheet = page->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleLabel()->text(), "Edit Profile");
    EXPECT_EQ(sheet->saveButton()->text(), "Save");
    EXPECT_EQ(sheet->bundleIdField()->text(), "thunderbird");
    EXPECT_EQ(sheet->appNameField()->text(), "Thunderbird");
    EXPECT_EQ(sheet->modePicker()->currentText(), "Email");
    EXPECT_EQ(sheet->tonePicker()->currentText(), "Formal");
    EXPECT_EQ(sheet->capitalizationPicker()->currentText(), "Sentence Case");
    EXPECT_EQ(sheet->punctuationPicker()->currentText(), "Formal");
    EXPECT_TRUE(sheet->autoInsertToggle()->isChecked());
    EXPECT_FALSE(sheet->markdownToggle()->isChecked());
    EXPECT_EQ(sheet->contextVocabularyField()->text(), "follow-up, regards, subject, thread");
    // Saving with no change still writes a user profile.
    sheet->saveButton()->click();

    const auto stored = f.storedProfiles();
    ASSERT_EQ(stored.size(), 1u);
    // The stored copy keeps the built-in's id but is not built-in, so it replaces that row instead
    // of adding one, and the count stays at eight.
    EXPECT_EQ(stored[0].id, thunderbirdId);
    EXPECT_FALSE(stored[0].isBuiltIn);
    EXPECT_EQ(stored[0].contextVocabulary, (std::vector<std::string>{"follow-up", "regards", "subject", "thread"}));
    EXPECT_EQ(page->profileRows().size(), 8);
    QWidget* row = rowOf(*page, "Thunderbird");
    EXPECT_EQ(row->findChild<QLabel*>("built-in"), nullptr);
    QToolButton* remove = row->findChild<QToolButton*>("delete");
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->accessibleName(), "Delete profile for Thunderbird");
    // Deleting the user copy empties the store, and the built-in Thunderbird row returns with its
    // badge.
    remove->click();
    EXPECT_TRUE(f.storedProfiles().empty());
    EXPECT_NE(rowOf(*page, "Thunderbird")->findChild<QLabel*>("built-in"), nullptr);
}

TEST_F(ProfilesPage, EditingKeepsTheProfilesOwnDictionaryEntries) {
    AppProfile profile;
    profile.id = "5C1B7A44-0D8E-4F57-9A55-2E6B1C9D0F11";
    profile.appBundleIdentifier = "org.kde.kate";
    profile.appName = "Kate";
    PersonalDictionaryEntry override;
    override.id = "00000000-0000-4000-8000-000000000001";
    override.original = "kay";
    override.replacement = "Kate";
    // The override is not shown in the sheet's fields, yet it must survive an edit and save of the
    // profile.
    profile.vocabularyOverrides = CustomVocabularySnapshot(std::vector<PersonalDictionaryEntry>{override});
    f.profiles->upsert(profile);
    auto page = makePage();
    rowOf(*page, "Kate")->findChild<QToolButton*>("edit")->click();
    page->sheet()->tonePicker()->setCurrentIndex(page->sheet()->tonePicker()->findText("Casual"));
    page->sheet()->saveButton()->click();
    const auto stored = f.storedProfiles();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].tone, AppProfileTone::casual);
    EXPECT_EQ(stored[0].id, profile.id);
    // The saved edit keeps the same id and the same overrides, changing only the tone.
    EXPECT_EQ(stored[0].vocabularyOverrides, profile.vocabularyOverrides);
    // A new profile starts without entries of its own.
    page->addButton()->click();
    page->sheet()->bundleIdField()->setText("org.gnome.gedit");
    page->sheet()->appNameField()->setText("Text Editor");
    page->sheet()->saveButton()->click();
    // storedWithBundle is dereferenced unchecked; a missing profile here would fail by crash, not
    // by assertion.
    EXPECT_TRUE(storedWithBundle(f.storedProfiles(), "org.gnome.gedit")->vocabularyOverrides.entries.empty());
}

TEST_F(ProfilesPage, AnEditCannotTakeTheBundleIdOfAnotherProfile) {
    AppProfile first, second;
    first.id = "11111111-1111-4111-8111-111111111111";
    first.appBundleIdentifier = "org.kde.kate";
    first.appName = "Kate";
    second.id = "22222222-2222-4222-8222-222222222222";
    second.appBundleIdentifier = "org.gnome.gedit";
    second.appName = "Gedit";
    f.profiles->upsert(first);
    f.profiles->upsert(second);
    auto page = makePage();
    rowOf(*page, "Gedit")->findChild<QToolButton*>("edit")->click();
    // Gedit is edited onto Kate's bundle id, which must be refused, since saving it would leave
    // two profiles for one application.
    page->sheet()->bundleIdField()->setText("org.kde.kate");
    page->sheet()->saveButton()->click();
    ASSERT_NE(page->sheet(), nullptr);
    // The message names the profile that already holds the id, and the store still has both
    // profiles unchanged.
    EXPECT_EQ(page->sheet()->validationError(),
              QString("The profile \"Kate\" already uses the application ID \"org.kde.kate\"."));
    EXPECT_EQ(f.storedProfiles().size(), 2u);
    // A later good save clears the message and stores in place.
    page->sheet()->bundleIdField()->setText("my app");
    page->sheet()->saveButton()->click();
    // A new refusal replaces the earlier message instead of adding to it.
    EXPECT_EQ(page->sheet()->validationError(),
              QString("Application ID must not contain spaces (e.g., org.gnome.Terminal or firefox)."));
    page->sheet()->bundleIdField()->setText("org.gnome.TextEditor");
    page->sheet()->saveButton()->click();
    EXPECT_EQ(page->sheet(), nullptr);
    const auto stored = f.storedProfiles();
    ASSERT_EQ(stored.size(), 2u);
    // The good save updates Gedit where it stood: its id and position in the store are kept, and
    // Kate is untouched.
    EXPECT_EQ(stored[1].id, second.id);
    EXPECT_EQ(stored[1].appBundleIdentifier, "org.gnome.TextEditor");
    EXPECT_EQ(stored[0], first);
}

// Profiles that fill their share of the settings file take no larger one: the sheet stays open and
// says why, and nothing is stored.
TEST_F(ProfilesPage, AProfileTheSettingsFileHasNoRoomForIsRefusedAndSaysWhy) {
    // A prompt outside ASCII, eight bytes in the file a letter, about 8 KB short of the share.
    const size_t share = QSettingsUserDefaults::maxFileBytes / 16 * kAppProfilesShare.sixteenths;
    AppProfile large;
    large.id = "11111111-1111-4111-8111-111111111111";
    large.appBundleIdentifier = "org.kde.kate";
    large.appName = "Kate";
    large.customPrompt = std::string();
    // share / 8 - 1000 letters at eight bytes each fill share - 8000 bytes.
    for (size_t i = 0; i < share / 8 - 1000; ++i) *large.customPrompt += "\u00e9";
    // The profile is still stored, as the count of one checked later shows.
    ASSERT_FALSE(f.profiles->upsert(large));
    auto page = makePage();
    page->addButton()->click();
    ProfileEditSheet* sheet = page->sheet();
    ASSERT_NE(sheet, nullptr);
    sheet->bundleIdField()->setText("org.gnome.gedit");
    sheet->appNameField()->setText("Gedit");
    QString prompt;
    // At the same eight bytes a letter, 1200 letters need about 9600 bytes, more than the roughly
    // 8000 left.
    for (int i = 0; i < 1200; ++i) prompt += QChar(0x0436);
    sheet->customPromptField()->setText(prompt);
    sheet->saveButton()->click();
    ASSERT_EQ(page->sheet(), sheet);
    EXPECT_EQ(sheet->validationError(),
              QString("The application profiles are full: they may fill at most 1 MiB of the settings file."));
    // The refused profile is not stored, so only the large profile remains.
    EXPECT_EQ(f.storedProfiles().size(), 1u);
    // The refusal comes before any write, so no write failure is recorded.
    EXPECT_EQ(f.defaults->writeFailure(), std::nullopt);
}

TEST_F(ProfilesPage, AddingForABuiltInsIdReplacesItsRowButAddingASecondIsRefused) {
    auto page = makePage();
    // The first pass stores "firefox" and closes the sheet; the second tries "FireFox" and must be
    // refused.
    for (const char* name : {"Firefox Nightly", "Firefox ESR"}) {
        page->addButton()->click();
        page->sheet()->bundleIdField()->setText(name == std::string("Firefox ESR") ? "FireFox" : "firefox");
        page->sheet()->appNameField()->setText(name);
        page->sheet()->saveButton()->click();
    }
    // The second would have overwritten the first without a word.
    ASSERT_NE(page->sheet(), nullptr);
    // The id comparison ignores case: "FireFox" clashes with the stored "firefox", and the message
    // quotes the stored spelling.
    EXPECT_EQ(page->sheet()->validationError(),
              QString("The profile \"Firefox Nightly\" already uses the application ID \"firefox\"."));
    page->sheet()->cancelButton()->click();
    // Still eight rows: Firefox Nightly took the built-in Firefox row, and the cancelled sheet
    // added nothing.
    EXPECT_EQ(page->profileRows().size(), 8);
    EXPECT_EQ(f.storedProfiles().size(), 1u);
    EXPECT_EQ(rowOf(*page, "Firefox"), nullptr);
    QWidget* row = rowOf(*page, "Firefox Nightly");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel*>("built-in"), nullptr);
}

/// A profile row as the page shows it, or as a profile of the store would be shown.
struct ShownProfile {
    std::string id;
    std::string name;
    std::string application;
    bool builtIn = false;
    bool operator==(const ShownProfile&) const = default;
};

// gtest calls this to print a ShownProfile when a comparison fails.
void PrintTo(const ShownProfile& p, std::ostream* out) {
    *out << p.id << " " << p.name << " (" << p.application << ")" << (p.builtIn ? " built-in" : "");
}

// The row's objectName is read as the profile id, which is what allows the one-row-per-id check.
std::vector<ShownProfile> shownProfiles(AppProfilesTab& page) {
    std::vector<ShownProfile> shown;
    for (QWidget* row : page.profileRows())
        shown.push_back({row->objectName().toStdString(), row->findChild<QLabel*>("name")->text().toStdString(),
                         row->findChild<QLabel*>("bundle")->text().toStdString(),
                         row->findChild<QLabel*>("built-in") != nullptr});
    return shown;
}

// Maps stored profiles to the same shape as shownProfiles, so the two lists compare directly.
std::vector<ShownProfile> asShown(const std::vector<AppProfile>& profiles) {
    std::vector<ShownProfile> shown;
    for (const auto& p : profiles) shown.push_back({p.id, p.appName, p.appBundleIdentifier, p.isBuiltIn});
    return shown;
}

// Same lookup as ProfilesPage::rowOf, needed because the round-trip test is not a fixture test and
// its lambdas can't reach that helper.
QWidget* rowNamed(AppProfilesTab& page, const QString& name) {
    for (QWidget* row : page.profileRows())
        if (row->findChild<QLabel*>("name")->text() == name) return row;
    return nullptr;
}

TEST(ProfilesRoundTrip, WhatThePageShowsIsWhatTheNextLaunchLoads) {
    const std::string shared = "5C1B7A44-0D8E-4F57-9A55-2E6B1C9D0F11";
    AppProfile kate, gedit;
    // Kate and Gedit share one id on purpose, to test a file that holds a duplicate id.
    kate.id = gedit.id = shared;
    kate.appBundleIdentifier = "org.kde.kate";
    kate.appName = "Kate";
    gedit.appBundleIdentifier = "org.gnome.gedit";
    gedit.appName = "Gedit";
    // This Gedit has its own id, so the third case tests only the clash of application ids.
    AppProfile geditApart = gedit;
    geditApart.id = "9E3F0B6A-7C21-4D8B-B5E4-3A1F6C2D8E07";
    struct Case {
        const char* name;
        std::string stored;  // the profiles in the settings file at launch; empty: none
        std::function<void(AppProfilesTab&)> steps;
        std::vector<std::string> userProfiles;  // application ids of the rows without the badge
    };
    const Case cases[] = {
        {"move a built-in profile to another application and edit it again", "",
         [](AppProfilesTab& page) {
             // The first pass moves the built-in Firefox to librewolf; the second edits the
             // returned built-in row, saving it as a user profile for firefox again.
             for (const char* application : {"librewolf", "firefox"}) {
                 QWidget* row = rowNamed(page, "Firefox");
                 ASSERT_NE(row, nullptr);
                 // After the first pass the built-in Firefox row must be back with its badge,
                 // since its user copy now belongs to librewolf.
                 ASSERT_NE(row->findChild<QLabel*>("built-in"), nullptr) << "the built-in row is back";
                 row->findChild<QToolButton*>("edit")->click();
                 ASSERT_NE(page.sheet(), nullptr);
                 page.sheet()->bundleIdField()->setText(application);
                 page.sheet()->appNameField()->setText(application == std::string("librewolf") ? "LibreWolf" : "Firefox");
                 page.sheet()->saveButton()->click();
                 // On failure the sheet's validation message is printed; the sheet is dereferenced
                 // only when it is still open.
                 ASSERT_EQ(page.sheet(), nullptr) << page.sheet()->validationError()->toStdString();
             }
         },
         {"firefox", "librewolf"}},
        {"delete while another profile has its id", nlohmann::json::array({nlohmann::json(kate), nlohmann::json(gedit)}).dump(),
         [](AppProfilesTab& page) {
             QWidget* row = rowNamed(page, "Kate");
             ASSERT_NE(row, nullptr);
             // Deleting Kate must leave Gedit shown and stored, even though both carried the same
             // id.
             row->findChild<QToolButton*>("delete")->click();
         },
         {"org.gnome.gedit"}},
        {"edit onto another profile's application in other letters",
         nlohmann::json::array({nlohmann::json(kate), nlohmann::json(geditApart)}).dump(),
         [](AppProfilesTab& page) {
             QWidget* row = rowNamed(page, "Gedit");
             ASSERT_NE(row, nullptr);
             row->findChild<QToolButton*>("edit")->click();
             ASSERT_NE(page.sheet(), nullptr);
             // Upper-case letters must still clash with Kate's lower-case id.
             page.sheet()->bundleIdField()->setText("ORG.KDE.KATE");
             page.sheet()->saveButton()->click();
             ASSERT_NE(page.sheet(), nullptr) << "the sheet stays open";
             EXPECT_EQ(page.sheet()->validationError(),
                       QString("The profile \"Kate\" already uses the application ID \"org.kde.kate\"."));
             page.sheet()->cancelButton()->click();
         },
         {"org.gnome.gedit", "org.kde.kate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fixture, so no case sees another's settings file.
        test::SettingsPageFixture f;
        // The JSON is written under the manager's key before the manager is built, standing for a
        // settings file found at launch.
        if (!c.stored.empty()) f.defaults->set(AppProfileManager::defaultKey, toBytes(c.stored));
        // The launch that finds the stored profiles.
        auto profiles = std::make_shared<AppProfileManager>(*f.defaults, AppProfileManager::defaultKey);
        AppProfilesTab page(profiles);
        c.steps(page);
        const auto shown = shownProfiles(page);
        std::vector<std::string> user;
        for (const auto& p : shown)
            if (!p.builtIn) user.push_back(p.application);
        // Sorted so the expected application ids can be listed alphabetically, whatever the row
        // order.
        std::sort(user.begin(), user.end());
        EXPECT_EQ(user, c.userProfiles);
        // A fresh reader of the config file sees only what reached the file, not any state held in
        // memory.
        QSettingsUserDefaults reread(f.configFile);
        EXPECT_EQ(shown, asShown(AppProfileManager(reread, AppProfileManager::defaultKey).allProfiles(true)))
            << "the next launch loads what the page showed";
        std::set<std::string> ids;
        for (const auto& p : shown) ids.insert(p.id);
        // A set drops duplicate ids, so a smaller size means two rows share an id.
        EXPECT_EQ(ids.size(), shown.size()) << "one row per id";
    }
}

TEST(ProfileApplicationPicker, APickedApplicationGetsAProfileThatAppliesWhenItIsInFront) {
    SORVANO_REQUIRE_PROGRAM("xterm");
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    // The test first checks that the GTK window is in front, then that xterm takes over once it
    // starts.
    FrontmostAppDetector detector(desktop.display());
    test::GtkContextWindow gtk(desktop.display(), bus, {});
    ASSERT_TRUE(gtk.ready()) << gtk.log();
    const auto gtkInFront = detector.currentFrontmostApp();
    ASSERT_TRUE(gtkInFront && gtkInFront->processIdentifier == gtk.pid());

    const test::TempDir logs;
    // xterm runs cat, so it stays open until it is stopped; its output goes to a log in the
    // temporary directory.
    const pid_t xterm = test::spawnProcess({"xterm", "-e", "cat"}, {{"DISPLAY", desktop.display()}}, logs / "xterm.log");
    ASSERT_GT(xterm, 0);
    // xterm maps its window when it is ready; nothing announces it, so ask until it is in front.
    std::optional<FrontmostAppInfo> xtermInFront;
    // Polls every 20 ms, up to 750 times, so about 15 seconds pass before giving up.
    for (int i = 0; i < 750 && !(xtermInFront && xtermInFront->processIdentifier == xterm); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        xtermInFront = detector.currentFrontmostApp();
    }
    ASSERT_TRUE(xtermInFront && xtermInFront->processIdentifier == xterm);
    EXPECT_EQ(xtermInFront->windowClass, "XTerm");

    test::SettingsPageFixture f;
    AppProfilesTab page(f.profiles, std::make_shared<DesktopApplications>(desktop.display()));
    for (const FrontmostAppInfo& app : {*xtermInFront, *gtkInFront}) {
        SCOPED_TRACE(app.bundleIdentifier);
        page.addButton()->click();
        ProfileEditSheet* sheet = page.sheet();
        ASSERT_NE(sheet, nullptr);
        QSignalSpy listed(sheet, &ProfileEditSheet::applicationsListed);
        // The picker is filled once the sheet signals that the list of applications is ready,
        // which may take up to 20 seconds.
        ASSERT_TRUE(listed.wait(20000));
        QComboBox* picker = sheet->applicationPicker();
        EXPECT_FALSE(picker->isHidden());
        const int index = picker->findData(QString::fromStdString(app.bundleIdentifier));
        ASSERT_GT(index, 0) << "the running application is offered";
        // The running applications come first, then a separator and the installed ones.
        const int separator = picker->findData(QStringLiteral("separator"), Qt::AccessibleDescriptionRole);
        EXPECT_TRUE(separator < 0 || index < separator) << index << " " << separator;
        // Emitting activated acts as a user's choice, which should fill the id and name fields
        // from that entry.
        emit picker->activated(index);
        EXPECT_EQ(sheet->bundleIdField()->text().toStdString(), app.bundleIdentifier);
        EXPECT_EQ(sheet->appNameField()->text().toStdString(), app.appName);
        sheet->modePicker()->setCurrentIndex(sheet->modePicker()->findText("Code Comment"));
        sheet->saveButton()->click();
        ASSERT_EQ(page.sheet(), nullptr);
        // The profile applies to the application in front, now and at the next launch.
        const auto applied = f.profiles->profile(app);
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(applied->appName, app.appName);
        EXPECT_EQ(applied->formattingMode, TextFormattingMode::code);
        QSettingsUserDefaults reread(f.configFile);
        EXPECT_EQ(AppProfileManager(reread, AppProfileManager::defaultKey).profile(app), applied);
    }
    // From here, matching uses the recorded xtermInFront, not the live window.
    test::stopProcess(xterm);

    // A profile typed as the window class the user knows applies to xterm too.
    InMemoryUserDefaults typed;
    AppProfileManager manager(typed, AppProfileManager::defaultKey);
    AppProfile byClass;
    byClass.appBundleIdentifier = "xterm";
    byClass.appName = "xterm";
    // nullopt is passed as the second argument; the result's saved flag must be true.
    ASSERT_TRUE(manager.save(byClass, std::nullopt).saved);
    EXPECT_EQ(manager.profile(*xtermInFront)->appBundleIdentifier, "xterm");
}

TEST_F(ProfilesPage, CancelStoresNothing) {
    auto page = makePage();
    rowOf(*page, "Slack")->findChild<QToolButton*>("edit")->click();
    page->sheet()->appNameField()->setText("Changed");
    page->sheet()->show();
    // Escape cancels the sheet: it closes and stores nothing.
    QTest::keyClick(page->sheet()->appNameField(), Qt::Key_Escape);
    EXPECT_EQ(page->sheet(), nullptr);
    EXPECT_TRUE(f.storedProfiles().empty());
    rowOf(*page, "Slack")->findChild<QToolButton*>("edit")->click();
    // Reopening shows the stored name, not the cancelled change, so the sheet is filled afresh
    // from the store each time.
    EXPECT_EQ(page->sheet()->appNameField()->text(), "Slack");
}

}  // namespace
}  // namespace sorvano
