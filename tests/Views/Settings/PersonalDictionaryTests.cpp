/*
 * Tests the personal dictionary section and its edit sheet over a settings page fixture, whose
 * vocabulary store, defaults and scripted file chooser the section uses. The DictionarySection
 * tests build the section and drive its add form, row controls, edit sheet, import and export.
 * They then compare the rows with what the store holds. DictionaryRoundTrip starts from a document
 * in the settings defaults, as a launch would, and checks that rows and stored entries stay equal
 * with one id each. DictionarySheet tests the sheet alone, with a save callback that records each
 * entry and the sheet's error at that moment.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <set>

#include "SettingsPageFixture.hpp"
#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Views/Settings/DictionaryEntryEditSheet.hpp"
#include "Views/Settings/PersonalDictionarySection.hpp"

namespace sorvano {

// Declared in sorvano so GoogleTest finds it by argument-dependent lookup. Failure messages then
// print entries as id, original, replacement and an off mark.
void PrintTo(const PersonalDictionaryEntry& e, std::ostream* out) {
    *out << e.id << " " << e.original << " -> " << e.replacement << (e.isEnabled ? "" : " (off)");
}

namespace {

using Category = PersonalDictionaryCategory;
using Match = PersonalDictionaryMatchType;

// Builds an entry with the given id and terms. The category is custom unless given, and every
// other field keeps its default.
PersonalDictionaryEntry entry(std::string id, std::string original, std::string replacement,
                              Category category = Category::custom) {
    PersonalDictionaryEntry made;
    made.id = std::move(id);
    made.original = std::move(original);
    made.replacement = std::move(replacement);
    made.category = category;
    return made;
}

// The original terms in the order given, for comparing lists of entries briefly.
std::vector<std::string> originals(const std::vector<PersonalDictionaryEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.original);
    return names;
}

class DictionarySection : public ::testing::Test {
protected:
    std::unique_ptr<PersonalDictionarySection> makeSection() {
        return std::make_unique<PersonalDictionarySection>(f.vocabulary, f.fileChooser);
    }
    // Finds the row whose object name is the entry id, or returns null when no row has it.
    QWidget* row(PersonalDictionarySection& section, const std::string& id) {
        for (QWidget* r : section.entryRows())
            if (r->objectName() == QString::fromStdString(id)) return r;
        return nullptr;
    }
    // Row ids in the order the section lists them.
    std::vector<std::string> listedIds(PersonalDictionarySection& section) {
        std::vector<std::string> ids;
        for (QWidget* r : section.entryRows()) ids.push_back(r->objectName().toStdString());
        return ids;
    }
    // Writes contents to a file in the fixture's folder, replacing any earlier file of that name,
    // and returns the path for the chooser's answer.
    QString writeFile(const std::string& name, const std::string& contents) {
        const fs::path path = f.dir / name;
        writeFileAtomically(path, contents);
        return QString::fromStdString(path.string());
    }
    test::SettingsPageFixture f;
};

TEST_F(DictionarySection, EmptyDictionaryShowsOnlyThePlaceholder) {
    auto section = makeSection();
    EXPECT_FALSE(section->emptyText()->isHidden());
    EXPECT_TRUE(section->entryRows().isEmpty());
}

TEST_F(DictionarySection, AddTrimsTheTermsAndResetsTheForm) {
    auto section = makeSection();
    // The button starts disabled, and stays so while either term is blank after trimming, whatever
    // the other holds.
    EXPECT_FALSE(section->addButton()->isEnabled());
    const std::pair<const char*, const char*> blanks[] = {{"  ", "x"}, {"x", " \t"}, {"", ""}};
    for (const auto& [original, replacement] : blanks) {
        section->newOriginalField()->setText(original);
        section->newReplacementField()->setText(replacement);
        EXPECT_FALSE(section->addButton()->isEnabled()) << original << "|" << replacement;
    }
    section->newOriginalField()->setText("  post gress ");
    section->newReplacementField()->setText(" PostgreSQL  ");
    // Picked by shown text, so the test also checks that the picker labels map to
    // Category::technicalTerms and Match::substring.
    section->newCategoryPicker()->setCurrentIndex(section->newCategoryPicker()->findText("Technical"));
    section->newMatchPicker()->setCurrentIndex(section->newMatchPicker()->findText("Substring"));
    section->newEnabledToggle()->setChecked(false);
    ASSERT_TRUE(section->addButton()->isEnabled());
    section->addButton()->click();

    const auto stored = f.storedEntries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].original, "post gress");
    EXPECT_EQ(stored[0].replacement, "PostgreSQL");
    EXPECT_EQ(stored[0].category, Category::technicalTerms);
    EXPECT_EQ(stored[0].matchType, Match::substring);
    EXPECT_FALSE(stored[0].isEnabled);
    // A new entry gets a UUID as its id, and its row is named by that id.
    EXPECT_TRUE(isUUID(stored[0].id));
    EXPECT_EQ(listedIds(*section), std::vector<std::string>{stored[0].id});
    EXPECT_TRUE(section->emptyText()->isHidden());
    // The form is back to its start.
    EXPECT_TRUE(section->newOriginalField()->text().isEmpty());
    EXPECT_TRUE(section->newReplacementField()->text().isEmpty());
    EXPECT_EQ(section->newCategoryPicker()->currentText(), "Custom");
    EXPECT_EQ(section->newMatchPicker()->currentText(), "Whole Word");
    EXPECT_TRUE(section->newEnabledToggle()->isChecked());
    EXPECT_FALSE(section->addButton()->isEnabled());
}

TEST_F(DictionarySection, ToggleDeleteAndEditPersistAndResort) {
    // Stored through the vocabulary before the section is built, so the section lists them on
    // creation.
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "alpha", "Alpha"));
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000002", "bravo", "Bravo"));
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000003", "Charlie", "charlie", Category::names));
    auto section = makeSection();
    EXPECT_EQ(originals(f.vocabulary->allEntries()), (std::vector<std::string>{"alpha", "bravo", "Charlie"}));

    row(*section, "00000000-0000-4000-8000-000000000002")->findChild<QCheckBox*>("enabled")->click();
    // Stored index 1 is bravo, the second of the three entries.
    EXPECT_FALSE(f.storedEntries()[1].isEnabled);
    // The row is looked up again after the click, so the check holds whether or not the section
    // rebuilt its rows.
    QWidget* bravo = row(*section, "00000000-0000-4000-8000-000000000002");
    ASSERT_NE(bravo, nullptr);
    EXPECT_FALSE(bravo->findChild<QCheckBox*>("enabled")->isChecked());

    row(*section, "00000000-0000-4000-8000-000000000001")->findChild<QToolButton*>("delete")->click();
    EXPECT_EQ(originals(f.storedEntries()), (std::vector<std::string>{"bravo", "Charlie"}));
    EXPECT_EQ(row(*section, "00000000-0000-4000-8000-000000000001"), nullptr);

    // Editing "Charlie" into a custom entry "zulu" moves it within the custom group, after "bravo".
    row(*section, "00000000-0000-4000-8000-000000000003")->findChild<QToolButton*>("edit")->click();
    // The sheet opens filled from the entry being edited.
    DictionaryEntryEditSheet* sheet = section->editSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->originalField()->text(), "Charlie");
    EXPECT_EQ(sheet->categoryPicker()->currentText(), "Names");
    sheet->originalField()->setText("zulu");
    sheet->categoryPicker()->setCurrentIndex(sheet->categoryPicker()->findText("Custom"));
    sheet->saveButton()->click();
    // Saving closes the sheet, so editSheet returns null.
    EXPECT_EQ(section->editSheet(), nullptr);
    const auto stored = f.storedEntries();
    EXPECT_EQ(originals(stored), (std::vector<std::string>{"bravo", "zulu"}));
    // The edited entry keeps its id.
    EXPECT_EQ(stored[1].id, "00000000-0000-4000-8000-000000000003");
    EXPECT_EQ(listedIds(*section),
              (std::vector<std::string>{"00000000-0000-4000-8000-000000000002", "00000000-0000-4000-8000-000000000003"}));
}

TEST_F(DictionarySection, CancellingTheSheetChangesNothing) {
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "alpha", "Alpha"));
    auto section = makeSection();
    row(*section, "00000000-0000-4000-8000-000000000001")->findChild<QToolButton*>("edit")->click();
    // Cancel discards the typed change.
    section->editSheet()->originalField()->setText("changed");
    section->editSheet()->cancelButton()->click();
    EXPECT_EQ(section->editSheet(), nullptr);
    EXPECT_EQ(originals(f.storedEntries()), std::vector<std::string>{"alpha"});
}

TEST_F(DictionarySection, RowControlsAreNamedByTheirTerm) {
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "kubernetes", "Kubernetes"));
    auto section = makeSection();
    QWidget* r = row(*section, "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(r->findChild<QToolButton*>("edit")->accessibleName(), "Edit dictionary entry for kubernetes");
    EXPECT_EQ(r->findChild<QToolButton*>("delete")->accessibleName(), "Delete dictionary entry for kubernetes");
    // The switch has a fixed tooltip and some accessible name; only the two buttons' names are
    // checked as exact texts.
    EXPECT_EQ(r->findChild<QCheckBox*>("enabled")->toolTip(), "Enable or disable without deleting");
    EXPECT_FALSE(r->findChild<QCheckBox*>("enabled")->accessibleName().isEmpty());
}

TEST_F(DictionarySection, ImportsThatFailLeaveTheEntriesAsTheyWere) {
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "alpha", "Alpha"));
    f.settings.setLaunchAtLogin(true);
    const std::string settingsExport = f.settings.exportSettings();
    struct Case {
        const char* name;
        std::string contents;
    };
    // Truncated JSON, an object without entries, a settings document and an array must each fail
    // with the "Import failed: " prefix and leave alpha alone.
    const Case cases[] = {
        {"not JSON", "{\"entries\": [ {"},
        {"an empty object", "{}"},
        {"a settings export", settingsExport},
        {"an array", "[]"},
    };
    auto section = makeSection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queues the path the chooser returns on its next ask; the same file name is rewritten on
        // each round.
        f.fileChooser.answer(writeFile("import.json", c.contents));
        section->importDictionaryJSON();
        ASSERT_TRUE(section->dictionaryIOError().has_value());
        EXPECT_TRUE(section->dictionaryIOError()->startsWith("Import failed: ")) << section->dictionaryIOError()->toStdString();
        EXPECT_EQ(originals(f.storedEntries()), std::vector<std::string>{"alpha"});
    }
    f.fileChooser.answer(writeFile("import.json", "{}"));
    section->importDictionaryJSON();
    // The empty object gets its reason in exact words.
    EXPECT_EQ(section->dictionaryIOError(), QString("Import failed: no dictionary entries in file"));
    // A file that cannot be read.
    f.fileChooser.answer(QString::fromStdString((f.dir / "missing.json").string()));
    section->importDictionaryJSON();
    EXPECT_TRUE(section->dictionaryIOError()->startsWith("Import failed: "));
}

TEST_F(DictionarySection, ValidImportsReplaceTheDictionaryAndClearTheMessage) {
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "alpha", "Alpha"));
    auto section = makeSection();
    // A failed import comes first, so the later success can be seen clearing the message.
    f.fileChooser.answer(writeFile("bad.json", "nope"));
    section->importDictionaryJSON();
    ASSERT_TRUE(section->dictionaryIOError().has_value());

    // The older form, with corrections and an always-capitalise list, is accepted and replaces
    // alpha.
    f.fileChooser.answer(writeFile("older.json", R"({"corrections": {"teh": "the"}, "alwaysCapitalize": ["Sorvano"]})"));
    section->importDictionaryJSON();
    EXPECT_EQ(section->dictionaryIOError(), std::nullopt);
    EXPECT_EQ(originals(f.storedEntries()), (std::vector<std::string>{"teh", "Sorvano"}));  // custom before names
    EXPECT_EQ(section->entryRows().size(), 2);

    // An empty entries list is valid: it empties the dictionary and brings back the placeholder.
    f.fileChooser.answer(writeFile("empty.json", R"({"entries": []})"));
    section->importDictionaryJSON();
    EXPECT_TRUE(f.storedEntries().empty());
    EXPECT_FALSE(section->emptyText()->isHidden());
    // A cancelled chooser changes nothing and says nothing.
    section->importDictionaryJSON();
    EXPECT_EQ(section->dictionaryIOError(), std::nullopt);
    EXPECT_EQ(f.fileChooser.asked().back().filter, "JSON (*.json)");
}

TEST_F(DictionarySection, ExportWritesTheStoreDocumentOrSaysWhyNot) {
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "alpha", "Alpha"));
    auto section = makeSection();
    // A path inside a folder that does not exist makes the write fail.
    f.fileChooser.answer(QString::fromStdString((f.dir / "no-such-folder" / "out.json").string()));
    section->exportDictionaryJSON();
    ASSERT_TRUE(section->dictionaryIOError().has_value());
    EXPECT_TRUE(section->dictionaryIOError()->startsWith("Export failed: "));

    const fs::path out = f.dir / "sorvano-personal-dictionary.json";
    f.fileChooser.answer(QString::fromStdString(out.string()));
    section->exportDictionaryJSON();
    EXPECT_EQ(section->dictionaryIOError(), std::nullopt);
    EXPECT_EQ(f.fileChooser.asked().back().suggestedName, "sorvano-personal-dictionary.json");
    const Bytes expected = f.vocabulary->exportJSON();
    // The file holds exactly the store's own export bytes.
    EXPECT_EQ(readWholeFile(out), std::string(expected.begin(), expected.end()));
}

TEST_F(DictionarySection, AddingATermThatIsThereIsRefusedAndKeepsTheForm) {
    f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "bravo", "B"));
    auto section = makeSection();
    // Matching ignores case and surrounding spaces: " BRAVO " hits "bravo" under the same match
    // type.
    section->newOriginalField()->setText(" BRAVO ");
    section->newReplacementField()->setText("Bravo!");
    section->addButton()->click();
    EXPECT_EQ(section->addEntryError(), QString("The dictionary already has an entry for \"bravo\" (Whole Word)."));
    // The field keeps the raw text, spaces and capitals included.
    EXPECT_EQ(section->newOriginalField()->text(), " BRAVO ");
    const auto stored = f.storedEntries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].replacement, "B");
    // The same term as a substring entry is another entry; adding it clears the message.
    section->newMatchPicker()->setCurrentIndex(section->newMatchPicker()->findText("Substring"));
    section->addButton()->click();
    EXPECT_EQ(section->addEntryError(), std::nullopt);
    EXPECT_EQ(f.storedEntries().size(), 2u);
}

// A dictionary that fills its share of the settings file takes no larger entry: the form keeps what
// was typed and says why, and a small entry still goes in.
TEST_F(DictionarySection, AnEntryTheSettingsFileHasNoRoomForIsRefusedAndSaysWhy) {
    // One entry outside ASCII about 16 KB short of the share: the document holds each replacement
    // twice (in the entries and in the older form's corrections), eight bytes in the file a letter.
    const size_t share = QSettingsUserDefaults::maxFileBytes / 16 * kPersonalDictionaryShare.sixteenths;
    // share / 16 - 1000 letters: at sixteen file bytes a letter, this leaves 1000 × 16 = 16000
    // bytes, the 16 KB of room.
    std::string letters;
    for (size_t i = 0; i < share / 16 - 1000; ++i) letters += "\u00e9";
    // The large entry goes in through the store before the section opens.
    ASSERT_FALSE(f.vocabulary->upsertEntry(entry("00000000-0000-4000-8000-000000000001", "alpha", letters)));
    auto section = makeSection();
    std::string big;
    // 1200 letters need 1200 × 16 = 19200 bytes, more than the 16000 left, so this entry is
    // refused.
    for (int i = 0; i < 1200; ++i) big += "\u0436";
    section->newOriginalField()->setText("bravo");
    section->newReplacementField()->setText(QString::fromStdString(big));
    section->addButton()->click();
    EXPECT_EQ(section->addEntryError(),
              QString("The personal dictionary is full: it may fill at most 2 MiB of the settings file."));
    EXPECT_EQ(section->newOriginalField()->text(), "bravo");
    EXPECT_EQ(f.storedEntries().size(), 1u);
    // The refusal comes before any write, so the defaults report no write failure.
    EXPECT_EQ(f.defaults->writeFailure(), std::nullopt);

    // A short replacement still fits in the room left.
    section->newReplacementField()->setText("Bravo");
    section->addButton()->click();
    EXPECT_EQ(section->addEntryError(), std::nullopt);
    EXPECT_EQ(f.storedEntries().size(), 2u);
}

/// The entries as the section's rows show them, in list order.
std::vector<PersonalDictionaryEntry> shownEntries(PersonalDictionarySection& section) {
    std::vector<PersonalDictionaryEntry> shown;
    // Each row's own copy of its entry, so the comparison below sees what the rows hold rather
    // than what the store holds.
    for (DictionaryEntryRow* row : section.entryRows()) shown.push_back(row->entry());
    return shown;
}

// Returns the first row whose entry has this original, or null.
DictionaryEntryRow* rowOf(PersonalDictionarySection& section, const std::string& original) {
    for (DictionaryEntryRow* row : section.entryRows())
        if (row->entry().original == original) return row;
    return nullptr;
}

// Encodes the entries as a stored document string for the settings defaults.
std::string document(const std::vector<PersonalDictionaryEntry>& entries) {
    return toString(encodeVocabularyDocument(CustomVocabularySnapshot{entries}));
}

TEST(DictionaryRoundTrip, WhatTheSectionShowsIsWhatTheNextLaunchLoads) {
    const std::string shared = "00000000-0000-4000-8000-0000000000AA";
    const std::string other = "00000000-0000-4000-8000-0000000000BB";
    // Two entries under one id, as an older build stored them or a hand-made file holds them. The
    // snapshot is filled directly: building it would already give the second a new id.
    CustomVocabularySnapshot sharing;
    sharing.entries = {entry(shared, "alpha", "Alpha"), entry(shared, "bravo", "Bravo")};
    const std::string sharingDocument = toString(encodeVocabularyDocument(sharing));
    struct Case {
        const char* name;
        std::string stored;  // the document in the settings file at launch; empty: none
        std::function<void(test::SettingsPageFixture&, PersonalDictionarySection&)> steps;
        std::vector<std::pair<std::string, bool>> expected;  // original and switch, in list order
    };
    // In each case, steps act on a section built from the stored document, and expected gives the
    // rows left and their switches.
    const Case cases[] = {
        {"import with duplicate ids, then switch one off", "",
         [&](test::SettingsPageFixture& f, PersonalDictionarySection& section) {
             const fs::path file = f.dir / "shared-ids.json";
             writeFileAtomically(file, sharingDocument);
             f.fileChooser.answer(QString::fromStdString(file.string()));
             section.importDictionaryJSON();
             ASSERT_EQ(section.dictionaryIOError(), std::nullopt);
             DictionaryEntryRow* row = rowOf(section, "bravo");
             ASSERT_NE(row, nullptr);
             // The expected result has only bravo off and distinct ids, so the import must give
             // the two entries ids of their own.
             row->enabledToggle()->click();
         },
         {{"alpha", true}, {"bravo", false}}},
        {"rename onto another term", document({entry(shared, "alpha", "Alpha"), entry(other, "bravo", "Bravo")}),
         [&](test::SettingsPageFixture&, PersonalDictionarySection& section) {
             DictionaryEntryRow* row = rowOf(section, "alpha");
             ASSERT_NE(row, nullptr);
             row->editButton()->click();
             DictionaryEntryEditSheet* sheet = section.editSheet();
             ASSERT_NE(sheet, nullptr);
             // "BRAVO" clashes with bravo once case is ignored, so the sheet refuses, keeps the
             // typed text and reports the clash.
             sheet->originalField()->setText("BRAVO");
             sheet->replacementField()->setText("B");
             sheet->saveButton()->click();
             ASSERT_EQ(section.editSheet(), sheet) << "the sheet stays open";
             EXPECT_EQ(sheet->validationError(), QString("The dictionary already has an entry for \"bravo\" (Whole Word)."));
             EXPECT_EQ(sheet->originalField()->text(), "BRAVO");
             sheet->cancelButton()->click();
         },
         {{"alpha", true}, {"bravo", true}}},
        {"delete while another entry has its id", sharingDocument,
         [&](test::SettingsPageFixture&, PersonalDictionarySection& section) {
             // Deleting alpha must leave bravo, although both were stored under one id.
             DictionaryEntryRow* row = rowOf(section, "alpha");
             ASSERT_NE(row, nullptr);
             row->deleteButton()->click();
         },
         {{"bravo", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SettingsPageFixture f;
        // An empty stored string means no document is written before the store is made.
        if (!c.stored.empty()) f.defaults->set(CustomVocabularyStore::defaultKey, toBytes(c.stored));
        // The launch that finds the stored document.
        auto store = std::make_shared<CustomVocabularyStore>(*f.defaults, CustomVocabularyStore::defaultKey);
        PersonalDictionarySection section(store, f.fileChooser);
        c.steps(f, section);
        const auto shown = shownEntries(section);
        std::vector<std::pair<std::string, bool>> listed;
        for (const auto& e : shown) listed.emplace_back(e.original, e.isEnabled);
        EXPECT_EQ(listed, c.expected);
        // Rows and stored entries must match entry for entry, order included.
        EXPECT_EQ(shown, f.storedEntries()) << "the next launch loads what the section showed";
        std::set<std::string> ids;
        for (const auto& e : shown) ids.insert(e.id);
        // Counting distinct ids against rows catches two rows that still share one id.
        EXPECT_EQ(ids.size(), shown.size()) << "one row per id";
    }
}

class DictionarySheet : public ::testing::Test {
protected:
    void SetUp() override {
        sheet = std::make_unique<DictionaryEntryEditSheet>(
            entry("00000000-0000-4000-8000-00000000000A", "teh", "the"),
            [this](const PersonalDictionaryEntry& e) -> std::optional<QString> {
                saved.push_back(e);
                errorWhenSaved = sheet->validationError();
                return refusal;
            },
            [this] { ++cancels; });
    }
    std::unique_ptr<DictionaryEntryEditSheet> sheet;
    std::vector<PersonalDictionaryEntry> saved;
    // Starts non-empty, so an empty value after saving proves the callback ran once the error had
    // been cleared.
    std::optional<QString> errorWhenSaved = QString("not saved");
    std::optional<QString> refusal;
    int cancels = 0;
};

TEST_F(DictionarySheet, BlankTermsAreRefusedOriginalFirst) {
    // The sheet opens at its fixed width.
    EXPECT_EQ(sheet->width(), DictionaryEntryEditSheet::kWidth);
    sheet->originalField()->setText("  \t ");
    sheet->replacementField()->setText("");
    sheet->saveButton()->click();
    // With both terms blank, the original's message comes first.
    EXPECT_EQ(sheet->validationError(), QString("Original term cannot be empty."));
    sheet->originalField()->setText("teh");
    sheet->saveButton()->click();
    EXPECT_EQ(sheet->validationError(), QString("Replacement term cannot be empty."));
    EXPECT_TRUE(saved.empty());
}

TEST_F(DictionarySheet, ReturnSavesTrimmedTermsUnderTheSameIdAfterClearingTheError) {
    sheet->show();
    sheet->originalField()->setText("");
    // Return in an empty field sets an error instead of saving.
    QTest::keyClick(sheet->originalField(), Qt::Key_Return);
    ASSERT_TRUE(sheet->validationError().has_value());
    sheet->originalField()->setText("  teh ");
    // Trimming removes the newline as well as spaces.
    sheet->replacementField()->setText(" the\n");
    sheet->matchPicker()->setCurrentIndex(sheet->matchPicker()->findText("Substring"));
    sheet->enabledToggle()->setChecked(false);
    QTest::keyClick(sheet->replacementField(), Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    // The error from the earlier Return was gone before the callback ran.
    EXPECT_EQ(errorWhenSaved, std::nullopt);
    EXPECT_EQ(saved[0].id, "00000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(saved[0].original, "teh");
    EXPECT_EQ(saved[0].replacement, "the");
    EXPECT_EQ(saved[0].matchType, Match::substring);
    EXPECT_FALSE(saved[0].isEnabled);
    // The fields keep what was typed.
    EXPECT_EQ(sheet->originalField()->text(), "  teh ");
}

TEST_F(DictionarySheet, EscapeCancels) {
    sheet->show();
    // Escape calls the cancel callback once and saves nothing.
    QTest::keyClick(sheet->originalField(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(saved.empty());
}

}  // namespace
}  // namespace sorvano
