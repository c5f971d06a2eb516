// The lists kept in the settings file (correction records, the personal dictionary, the application
// profiles) on a real settings file: however they fill, the file stays one its reader takes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QSettings>
#include <QString>

#include "Corrections/CorrectionRecordStore.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace settings_file_lists {

namespace fs = std::filesystem;
using test::TempDir;

constexpr size_t kFileLimit = QSettingsUserDefaults::maxFileBytes;

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

std::string numberedId(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

/// A record whose texts are all outside ASCII: every byte of them takes four in the file.
CorrectionRecord nonAsciiRecord(int n, const std::string& letter, size_t letters) {
    CorrectionRecord record;
    record.id = numberedId(n);
    record.capturedAt = 1'700'000'000 + n;
    record.appBundleIdentifier = "org.kde.kate";
    record.appName = "Kate";
    record.injectedText = repeated(letter, letters);
    record.observedText = repeated(letter, letters - 1) + "\u00e8";
    record.pairs = {{"gr\u00fc\u00dfe", "gr\u00fc\u00dfen", 1}};
    return record;
}

Bytes recordsDocument(int first, int count, const std::string& letter, size_t letters) {
    nlohmann::json array = nlohmann::json::array();
    for (int n = first; n < first + count; ++n) array.push_back(correctionRecordJson(nonAsciiRecord(n, letter, letters)));
    return serializeJsonDocument(array);
}

void addDictionaryAndProfile(UserDefaults& defaults) {
    CustomVocabularyStore dictionary(defaults, CustomVocabularyStore::defaultKey);
    dictionary.upsertCorrection("stra\u00dfe", "Stra\u00dfe", false);
    AppProfileManager profiles(defaults, AppProfileManager::defaultKey);
    AppProfile profile;
    profile.id = numberedId(1);
    profile.appBundleIdentifier = "org.gnome.gedit";
    profile.appName = "\u00c9diteur";
    ASSERT_TRUE(profiles.save(profile, std::nullopt).saved);
}

/// What the next start reads from the file: everything stored, or the reason it reads nothing.
void expectReadInFull(const fs::path& file, const std::string& newestRecordId) {
    ASSERT_LE(fs::file_size(file), kFileLimit);
    QSettingsUserDefaults next(file);
    ASSERT_FALSE(next.readFailure()) << *next.readFailure();
    CustomVocabularyStore dictionary(next, CustomVocabularyStore::defaultKey);
    EXPECT_TRUE(dictionary.containsEntry("stra\u00dfe", "Stra\u00dfe", PersonalDictionaryMatchType::wholeWord));
    AppProfileManager profiles(next, AppProfileManager::defaultKey);
    ASSERT_EQ(profiles.allProfiles(false).size(), 1u);
    EXPECT_EQ(profiles.allProfiles(false).front().appName, "\u00c9diteur");
    CorrectionRecordStore records(next, CorrectionRecordStore::defaultKey);
    ASSERT_FALSE(records.records().empty());
    EXPECT_EQ(records.records().back().id, newestRecordId);
}

// A file that reads fine a little under the reader's limit, its correction records outside ASCII,
// and one more correction recorded: the next start still reads all of it.
TEST(SettingsFileLists, ACorrectionRecordedNearTheLimitLeavesAFileTheNextStartReadsInFull) {
    TempDir dir;
    const fs::path file = dir / "Sorvano" / "Sorvano.conf";
    const std::string letter = "\u00e9";  // two bytes of UTF-8, eight in the file
    const size_t letters = 1500;
    {
        QSettingsUserDefaults defaults(file);
        addDictionaryAndProfile(defaults);
        // What one more record adds to the file, from the file itself; then the file is filled in one write.
        defaults.set(CorrectionRecordStore::defaultKey, recordsDocument(1, 1, letter, letters));
        const size_t one = fs::file_size(file);
        defaults.set(CorrectionRecordStore::defaultKey, recordsDocument(1, 2, letter, letters));
        const size_t perRecord = fs::file_size(file) - one;
        const int count = int((kFileLimit - 64 * 1024 - one) / perRecord) + 1;
        ASSERT_LT(count, int(CorrectionRecordStore::maxRecords));
        defaults.set(CorrectionRecordStore::defaultKey, recordsDocument(1, count, letter, letters));
        ASSERT_FALSE(defaults.writeFailure());
    }
    ASSERT_GT(fs::file_size(file), kFileLimit - 128 * 1024);
    ASSERT_LE(fs::file_size(file), kFileLimit);

    const CorrectionRecord newest = nonAsciiRecord(5000, "\u8a9e", 4000);  // three bytes each, twelve in the file
    {
        QSettingsUserDefaults defaults(file);
        ASSERT_FALSE(defaults.readFailure()) << *defaults.readFailure();
        CorrectionRecordStore records(defaults, CorrectionRecordStore::defaultKey);
        records.append(newest);
        EXPECT_FALSE(defaults.writeFailure()) << *defaults.writeFailure();
    }
    expectReadInFull(file, newest.id);
    // The oldest records made room; those kept are the newest, in order.
    QSettingsUserDefaults next(file);
    const auto kept = CorrectionRecordStore(next, CorrectionRecordStore::defaultKey).records();
    ASSERT_GE(kept.size(), 2u);
    EXPECT_NE(kept.front().id, numberedId(1));
    for (size_t i = 1; i + 1 < kept.size(); ++i) EXPECT_EQ(kept[i].id, numberedId(std::stoi(kept[0].id.substr(24)) + int(i)));
}

size_t shareOf(FileShare share) { return kFileLimit / 16 * share.sixteenths; }

/// The largest list of made items that keeps within `most` bytes of the file under the key: items
/// of one size each add the same, measured once for one item and once for two.
template <class MakeList>
Bytes largestListWithin(const UserDefaults& defaults, const std::string& key, size_t most, MakeList makeList) {
    const size_t one = defaults.storedBytes(key, makeList(1));
    const size_t perItem = defaults.storedBytes(key, makeList(2)) - one;
    const Bytes list = makeList(int((most - one) / perItem) + 1);
    EXPECT_LE(defaults.storedBytes(key, list), most);
    EXPECT_GT(defaults.storedBytes(key, list) + perItem, most);
    return list;
}

PersonalDictionaryEntry bigEntry(int n) {
    return PersonalDictionaryEntry{numberedId(n), repeated("\u0436", 200) + std::to_string(n), repeated("\u0416", 200),
                                   PersonalDictionaryCategory::custom, true, PersonalDictionaryMatchType::wholeWord};
}

Bytes dictionaryDocument(int count) {
    CustomVocabularySnapshot snapshot;
    for (int n = 1; n <= count; ++n) snapshot.entries.push_back(bigEntry(n));
    return encodeVocabularyDocument(snapshot);
}

AppProfile bigProfile(int n) {
    AppProfile profile;
    profile.id = numberedId(n);
    profile.appBundleIdentifier = "org.example.app" + std::to_string(n);
    profile.appName = "\u00c9diteur " + std::to_string(n);
    profile.formattingMode = TextFormattingMode::custom;
    profile.customPrompt = repeated("\u00fc", 2000);
    return profile;
}

Bytes profilesDocument(int count) {
    nlohmann::json array = nlohmann::json::array();
    for (int n = 1; n <= count; ++n) array.push_back(bigProfile(n));
    return serializeJsonDocument(array);
}

struct ListsInFile {
    size_t records = 0;
    size_t entries = 0;
    size_t profiles = 0;
};

ListsInFile readBack(const fs::path& file) {
    EXPECT_LE(fs::file_size(file), kFileLimit);
    QSettingsUserDefaults defaults(file);
    EXPECT_FALSE(defaults.readFailure()) << *defaults.readFailure();
    return {CorrectionRecordStore(defaults, CorrectionRecordStore::defaultKey).records().size(),
            CustomVocabularyStore(defaults, CustomVocabularyStore::defaultKey).snapshot().entries.size(),
            AppProfileManager(defaults, AppProfileManager::defaultKey).allProfiles(false).size()};
}

// Every list kept in the settings file filled to its share at once with items outside ASCII, then
// grown by one more large item through each way the application changes it: the correction records
// drop their oldest; the dictionary and the profiles, which hold the user's own entries, refuse the
// change with a sentence saying so and keep every entry. The file always reads back in full.
TEST(SettingsFileLists, EachListFullToItsShareMakesRoomOrRefusesAndTheFileStillReads) {
    TempDir dir;
    const fs::path full = dir / "full.conf";
    ListsInFile before;
    {
        QSettingsUserDefaults defaults(full);
        defaults.set(CorrectionRecordStore::defaultKey,
                     largestListWithin(defaults, CorrectionRecordStore::defaultKey, shareOf(kCorrectionRecordsShare),
                                       [](int count) { return recordsDocument(1, count, "\u00e9", 1500); }));
        defaults.set(CustomVocabularyStore::defaultKey,
                     largestListWithin(defaults, CustomVocabularyStore::defaultKey, shareOf(kPersonalDictionaryShare),
                                       dictionaryDocument));
        defaults.set(AppProfileManager::defaultKey,
                     largestListWithin(defaults, AppProfileManager::defaultKey, shareOf(kAppProfilesShare),
                                       profilesDocument));
        ASSERT_FALSE(defaults.writeFailure());
    }
    before = readBack(full);
    ASSERT_GT(before.records, 10u);
    ASSERT_GT(before.entries, 10u);
    ASSERT_GT(before.profiles, 10u);

    enum class Outcome { oldestDropped, refused };
    struct Case {
        const char* change;
        Outcome outcome;
        /// Makes the change; returns the refusal the caller was given.
        std::function<std::optional<std::string>(UserDefaults&)> make;
    };
    const std::vector<Case> cases = {
        {"a correction recorded", Outcome::oldestDropped,
         [](UserDefaults& d) {
             CorrectionRecordStore(d, CorrectionRecordStore::defaultKey).append(nonAsciiRecord(9000, "\u8a9e", 4000));
             return std::optional<std::string>();
         }},
        {"a dictionary entry added in the settings window", Outcome::refused,
         [](UserDefaults& d) { return CustomVocabularyStore(d, CustomVocabularyStore::defaultKey).saveEntry(bigEntry(9000)).noRoom; }},
        {"a dictionary entry learned from corrections", Outcome::refused,
         [](UserDefaults& d) { return CustomVocabularyStore(d, CustomVocabularyStore::defaultKey).upsertEntry(bigEntry(9000)); }},
        {"a dictionary imported", Outcome::refused,
         [](UserDefaults& d) -> std::optional<std::string> {
             try {
                 CustomVocabularyStore(d, CustomVocabularyStore::defaultKey).importJSON(dictionaryDocument(2000));
             } catch (const PersonalDictionaryDocumentError& error) {
                 return error.what();
             }
             return std::nullopt;
         }},
        {"a profile saved in the settings window", Outcome::refused,
         [](UserDefaults& d) { return AppProfileManager(d, AppProfileManager::defaultKey).save(bigProfile(9000), std::nullopt).noRoom; }},
        {"the profiles replaced whole", Outcome::refused,
         [](UserDefaults& d) {
             std::vector<AppProfile> profiles;
             for (int n = 1; n <= 200; ++n) profiles.push_back(bigProfile(n));
             return AppProfileManager(d, AppProfileManager::defaultKey).replaceProfiles(profiles);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        const fs::path file = dir / "Sorvano.conf";
        fs::copy_file(full, file, fs::copy_options::overwrite_existing);
        std::optional<std::string> refusal;
        {
            QSettingsUserDefaults defaults(file);
            refusal = c.make(defaults);
            EXPECT_FALSE(defaults.writeFailure()) << *defaults.writeFailure();
        }
        const ListsInFile after = readBack(file);
        if (c.outcome == Outcome::oldestDropped) {
            EXPECT_FALSE(refusal);
            EXPECT_LT(after.records, before.records);
            QSettingsUserDefaults defaults(file);
            const auto records = CorrectionRecordStore(defaults, CorrectionRecordStore::defaultKey).records();
            EXPECT_EQ(records.back().id, numberedId(9000));
            EXPECT_NE(records.front().id, numberedId(1));
            EXPECT_LE(defaults.storedBytes(CorrectionRecordStore::defaultKey,
                                           *defaults.dataValue(CorrectionRecordStore::defaultKey)),
                      shareOf(kCorrectionRecordsShare));
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find("of the settings file"), std::string::npos) << *refusal;
            EXPECT_EQ(after.records, before.records);
        }
        EXPECT_EQ(after.entries, before.entries);
        EXPECT_EQ(after.profiles, before.profiles);
    }
}

// A dictionary past its share, as a version without shares may have stored it, still loads whole and
// may shrink, but grows no further.
TEST(SettingsFileLists, ADictionaryPastItsShareLoadsAndMayShrinkButNotGrow) {
    TempDir dir;
    const fs::path file = dir / "Sorvano.conf";
    const Bytes past = dictionaryDocument(900);
    {
        QSettingsUserDefaults defaults(file);
        ASSERT_GT(defaults.storedBytes(CustomVocabularyStore::defaultKey, past), shareOf(kPersonalDictionaryShare));
        defaults.set(CustomVocabularyStore::defaultKey, past);
    }
    QSettingsUserDefaults defaults(file);
    CustomVocabularyStore dictionary(defaults, CustomVocabularyStore::defaultKey);
    ASSERT_EQ(dictionary.snapshot().entries.size(), 900u);
    EXPECT_TRUE(dictionary.saveEntry(bigEntry(9000)).noRoom);
    dictionary.removeEntry(numberedId(1));
    EXPECT_EQ(dictionary.snapshot().entries.size(), 899u);
    EXPECT_TRUE(dictionary.saveEntry(bigEntry(9000)).noRoom);
    // An edit that makes it no larger is stored.
    PersonalDictionaryEntry edited = bigEntry(2);
    edited.category = PersonalDictionaryCategory::names;
    EXPECT_FALSE(dictionary.saveEntry(edited).noRoom);
    EXPECT_FALSE(defaults.writeFailure());
    QSettingsUserDefaults next(file);
    const auto stored = CustomVocabularyStore(next, CustomVocabularyStore::defaultKey).snapshot().entries;
    ASSERT_EQ(stored.size(), 899u);
    EXPECT_EQ(stored.front().category, PersonalDictionaryCategory::names);
}

QByteArray asData(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

/// The file as a version without shares or a size limit wrote it, with the settings library's own
/// object: correction records, a dictionary, a profile and a setting.
void writeAsAnEarlierVersion(const fs::path& file, const Bytes& records, const Bytes& dictionary) {
    fs::create_directories(file.parent_path());
    QSettings earlier(QString::fromStdString(file.string()), QSettings::NativeFormat);
    earlier.setValue(CorrectionRecordStore::defaultKey, asData(records));
    earlier.setValue(CustomVocabularyStore::defaultKey, asData(dictionary));
    earlier.setValue(AppProfileManager::defaultKey, asData(profilesDocument(1)));
    earlier.setValue("sorvano.selectedLanguage", "de");
    earlier.sync();
    ASSERT_EQ(earlier.status(), QSettings::NoError);
}

// A settings file that an earlier version grew past the reader's limit with correction records outside
// ASCII, opened as the application opens it at start. The dictionary, the profile and the settings are
// in use at once, the oldest records go, and the file is written back within the limit; a copy of the
// file as it was is kept aside, and the log says what happened. Where the dictionary alone passes its
// share so far that the file stays too large without it, nothing is rewritten (no entry of the user's
// is dropped), everything is in use for this run and the reason is given.
TEST(SettingsFileLists, AFileAnEarlierVersionGrewPastTheLimitIsInUseAtOnceAndWrittenBackWhenItFits) {
    struct Row {
        const char* name;
        int records;
        int entries;
        bool fits;
    };
    const Row rows[] = {
        {"the records took the room", 800, 20, true},
        {"the dictionary alone passes its share", 400, 2200, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path file = dir / "Sorvano" / "Sorvano.conf";
        const Bytes entries = dictionaryDocument(row.entries);
        writeAsAnEarlierVersion(file, recordsDocument(1, row.records, "\u00e9", 1400), entries);
        const auto original = readWholeFile(file, QSettingsUserDefaults::maxRecoveredFileBytes);
        ASSERT_TRUE(original);
        ASSERT_GT(original->size(), kFileLimit);

        ScopedLogCapture log;
        QSettingsUserDefaults defaults(file);
        ASSERT_FALSE(defaults.readFailure()) << *defaults.readFailure();
        ASSERT_EQ(defaults.storedBytes(CustomVocabularyStore::defaultKey, entries) >
                      kFileLimit - shareOf(kCorrectionRecordsShare),
                  !row.fits);
        const auto dictionary = sharedStore<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
        const auto profiles = sharedStore<AppProfileManager>(defaults, AppProfileManager::defaultKey);
        CorrectionRecordStore records(defaults, CorrectionRecordStore::defaultKey);

        EXPECT_EQ(dictionary->snapshot().entries.size(), size_t(row.entries));
        ASSERT_EQ(profiles->allProfiles(false).size(), 1u);
        EXPECT_EQ(profiles->allProfiles(false).front().appName, "\u00c9diteur 1");
        EXPECT_EQ(defaults.stringValue("sorvano.selectedLanguage"), "de");
        // The newest records stay, in order.
        const auto kept = records.records();
        ASSERT_FALSE(kept.empty());
        ASSERT_LT(kept.size(), size_t(row.records));
        const int firstKept = row.records - int(kept.size()) + 1;
        for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].id, numberedId(firstKept + int(i)));
        EXPECT_LE(defaults.storedBytes(CorrectionRecordStore::defaultKey,
                                       defaults.dataValue(CorrectionRecordStore::defaultKey).value_or(Bytes())),
                  shareOf(kCorrectionRecordsShare));

        const auto copies = test::copiesKeptAside(file, "oversized");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readWholeFile(copies[0], QSettingsUserDefaults::maxRecoveredFileBytes), original);
        EXPECT_EQ(test::fileMode(copies[0]), 0600u);
        EXPECT_TRUE(log.contains("larger than 16 MiB")) << log.text();
        EXPECT_TRUE(log.contains(copies[0].filename().string())) << log.text();
        EXPECT_TRUE(log.contains("the " + std::to_string(firstKept - 1) + " oldest correction records")) << log.text();

        if (row.fits) {
            EXPECT_FALSE(defaults.writeFailure()) << *defaults.writeFailure();
            EXPECT_LE(fs::file_size(file), kFileLimit);
            defaults.set("sorvano.selectedLanguage", std::string("fr"));
            EXPECT_FALSE(defaults.writeFailure());
            // The next start reads it all.
            QSettingsUserDefaults next(file);
            ASSERT_FALSE(next.readFailure()) << *next.readFailure();
            EXPECT_EQ(next.stringValue("sorvano.selectedLanguage"), "fr");
            EXPECT_EQ(CustomVocabularyStore(next, CustomVocabularyStore::defaultKey).snapshot().entries.size(),
                      size_t(row.entries));
            EXPECT_EQ(AppProfileManager(next, AppProfileManager::defaultKey).allProfiles(false).size(), 1u);
            EXPECT_EQ(CorrectionRecordStore(next, CorrectionRecordStore::defaultKey).records(), kept);
        } else {
            const auto failure = defaults.writeFailure();
            ASSERT_TRUE(failure);
            EXPECT_NE(failure->find("larger than 16 MiB"), std::string::npos) << *failure;
            EXPECT_EQ(readWholeFile(file, QSettingsUserDefaults::maxRecoveredFileBytes), original);
            // Changes are in use for this run.
            defaults.set("sorvano.selectedLanguage", std::string("fr"));
            EXPECT_EQ(defaults.stringValue("sorvano.selectedLanguage"), "fr");
            EXPECT_EQ(dictionary->snapshot().entries.size(), size_t(row.entries));
            EXPECT_EQ(readWholeFile(file, QSettingsUserDefaults::maxRecoveredFileBytes), original);
        }
    }
}

}  // namespace settings_file_lists
}  // namespace sorvano
