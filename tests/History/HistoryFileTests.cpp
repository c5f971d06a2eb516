/*
 * Checks how history files are read into transcription entries and written back. decodeHistoryFile
 * returns the entries it could keep together with a damaged flag, a count of skipped entries and
 * problem messages; encodeHistoryFile writes entries so that decoding them gives the same list.
 * Bad entries are made by editing two known-good JSON entries in place, and the last test writes a
 * damaged file, opens a store on it and checks that the original is copied aside once, at the
 * first save.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "HistoryFixture.hpp"
#include "Shared/Identifiers.hpp"
#include "app/History/HistoryFile.hpp"

namespace sorvano {
namespace {

using test::HistoryFixture;

// A complete entry with every member filled in; bad entries are derived from it by string
// replacement, so each replaced substring must occur in it.
const std::string kGoodA =
    R"({"id":"11111111-1111-4111-8111-111111111111","timestamp":"2026-01-02T03:04:05Z","text":"alpha","durationSeconds":1.5,"wordCount":1,"formattingMode":"clean","appName":"Firefox","appBundleIdentifier":"org.mozilla.firefox"})";
// Escaped quotes and brackets inside the text, a whole-number duration, a null appName and no
// bundle identifier.
const std::string kGoodB =
    R"({"id":"22222222-2222-4222-8222-222222222222","timestamp":"2026-01-02T03:04:06Z","text":"beta \"quoted\" {braces]","durationSeconds":2,"wordCount":3,"formattingMode":"raw","appName":null})";

std::vector<std::string> texts(const std::vector<TranscriptionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

TEST(HistoryFile, ReadsEntriesAsStored) {
    const auto contents = decodeHistoryFile("[" + kGoodA + "," + kGoodB + "]");
    EXPECT_FALSE(contents.damaged);
    ASSERT_EQ(contents.entries.size(), 2u);
    const auto& a = contents.entries[0];
    EXPECT_EQ(a.id, "11111111-1111-4111-8111-111111111111");
    // 1767225600 for the start of 2026, plus one day, three hours, four minutes and five seconds,
    // gives 1767323045.
    EXPECT_EQ(a.timestamp, 1767323045.0);
    EXPECT_EQ(a.durationSeconds, 1.5);
    EXPECT_EQ(a.appName, "Firefox");
    EXPECT_EQ(a.appBundleIdentifier, "org.mozilla.firefox");
    EXPECT_EQ(a.formattingMode, TextFormattingMode::clean);
    EXPECT_EQ(contents.entries[1].appName, std::nullopt) << "null reads back as none";
    EXPECT_EQ(contents.entries[1].wordCount, 3) << "the stored count is kept, not recomputed";
    EXPECT_EQ(decodeHistoryFile(encodeHistoryFile(contents.entries)).entries, contents.entries);
}

TEST(HistoryFile, LowerCaseIdsReadAndAreWrittenUpperCase) {
    std::string lower = kGoodA;
    lower.replace(lower.find("11111111-1111-4111-8111-111111111111"), 36, "abcdef12-1111-4111-8111-111111111111");
    const auto contents = decodeHistoryFile("[" + lower + "]");
    ASSERT_EQ(contents.entries.size(), 1u);
    // Ids are stored upper case, so the lower-case hex letters come back capitalised.
    EXPECT_EQ(contents.entries[0].id, "ABCDEF12-1111-4111-8111-111111111111");
}

TEST(HistoryFile, DamagedFilesKeepTheirGoodEntries) {
    auto replaced = [](std::string entry, const std::string& from, const std::string& to) {
        return entry.replace(entry.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> kept;
        size_t skipped;
    };
    // skippedEntries counts only list elements refused as entries; a stray byte or a fractional
    // timestamp marks the file damaged without losing an entry, and files that are not a readable
    // list keep nothing and skip nothing.
    const std::vector<Case> cases = {
        {"unknown mode", "[" + kGoodA + "," + replaced(kGoodB, "\"raw\"", "\"shouty\"") + "]", {"alpha"}, 1},
        {"missing text", "[" + replaced(kGoodA, "\"text\":\"alpha\",", "") + "," + kGoodB + "]",
         {"beta \"quoted\" {braces]"}, 1},
        {"not an object", "[" + kGoodA + ",42," + kGoodB + "]", {"alpha", "beta \"quoted\" {braces]"}, 1},
        {"bad id", "[" + replaced(kGoodA, "11111111-1111", "nope") + "]", {}, 1},
        {"name of the wrong kind", "[" + replaced(kGoodA, "\"Firefox\"", "7") + "]", {}, 1},
        {"fractional timestamp", "[" + replaced(kGoodA, "05Z", "05.250Z") + "," + kGoodB + "]",
         {"alpha", "beta \"quoted\" {braces]"}, 0},
        {"truncated", "[" + kGoodA + "," + kGoodB.substr(0, 40), {"alpha"}, 1},
        {"stray byte between entries", "[" + kGoodA + ",\x01," + kGoodB + "]", {"alpha", "beta \"quoted\" {braces]"}, 0},
        {"garbage", "\x7f" "ELF not json at all", {}, 0},
        {"an object instead of a list", kGoodA, {}, 0},
        {"empty file", "", {}, 0},
    };
    for (const auto& c : cases) {
        const auto contents = decodeHistoryFile(c.file);
        EXPECT_TRUE(contents.damaged) << c.name;
        EXPECT_EQ(texts(contents.entries), c.kept) << c.name;
        EXPECT_EQ(contents.skippedEntries, c.skipped) << c.name;
    }
}

// A member out of the range the history keeps is refused by name, like a missing one: the entry is
// set aside and the others are kept.
TEST(HistoryFile, MembersOutOfRangeSetTheirEntryAside) {
    // Edits kGoodA only and puts kGoodB after it, so each case should keep just the second entry.
    auto with = [](const std::string& from, const std::string& to) {
        std::string entry = kGoodA;
        return "[" + entry.replace(entry.find(from), from.size(), to) + "," + kGoodB + "]";
    };
    struct Case {
        std::string file;
        const char* problem;
    };
    // For wordCount, -2^63, -1, 2^53 and 2^64-1 are refused, while 2^53-1, up to which a double
    // holds every integer exactly, is kept below.
    const std::vector<Case> cases = {
        {with("\"wordCount\":1", "\"wordCount\":-9223372036854775808"), "wordCount must be between 0 and"},
        {with("\"wordCount\":1", "\"wordCount\":-1"), "wordCount must be between 0 and"},
        {with("\"wordCount\":1", "\"wordCount\":9007199254740992"), "wordCount must be between 0 and"},
        {with("\"wordCount\":1", "\"wordCount\":18446744073709551615"), "wordCount must be between 0 and"},
        {with("\"durationSeconds\":1.5", "\"durationSeconds\":1e308"), "durationSeconds must be between 0 and 86400"},
        {with("\"durationSeconds\":1.5", "\"durationSeconds\":-0.5"), "durationSeconds must be between 0 and 86400"},
        {with("\"durationSeconds\":1.5", "\"durationSeconds\":\"1.5\""), "durationSeconds"},
        {with("\"formattingMode\":\"clean\"", "\"formattingMode\":\"shouty\""), "formattingMode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 200));
        const auto contents = decodeHistoryFile(c.file);
        EXPECT_TRUE(contents.damaged);
        EXPECT_EQ(texts(contents.entries), std::vector<std::string>{"beta \"quoted\" {braces]"});
        ASSERT_EQ(contents.problems.size(), 1u);
        EXPECT_NE(contents.problems[0].find(c.problem), std::string::npos) << contents.problems[0];
        // Problems are prefixed with the entry's position counted from 1, and the edited kGoodA is
        // first.
        EXPECT_EQ(contents.problems[0].rfind("entry 1: ", 0), 0u) << contents.problems[0];
    }
    // The largest values that are kept read back as they were.
    const auto edge = decodeHistoryFile(with("\"wordCount\":1", "\"wordCount\":9007199254740991"));
    ASSERT_EQ(edge.entries.size(), 2u);
    EXPECT_EQ(edge.entries[0].wordCount, 9007199254740991);
}

// Deleting, listing and the history window act on one entry by its id: entries that share one (in any
// letter case) are told apart at load, the first keeping it, and every reader of the same file gives
// them the same new ids, so that an id listed by one process deletes the entry in another.
TEST(HistoryFile, EntriesSharingAnIdAreToldApart) {
    // Copies kGoodA with the given id and text.
    auto entry = [](const std::string& id, const std::string& text) {
        std::string out = kGoodA;
        out.replace(out.find("11111111-1111-4111-8111-111111111111"), 36, id);
        return out.replace(out.find("\"alpha\""), 7, "\"" + text + "\"");
    };
    // Three entries share one id in different letter cases, with kGoodB between them.
    const std::string file = "[" + entry("ABCDEF12-1111-4111-8111-111111111111", "alpha") + "," +
                             entry("abcdef12-1111-4111-8111-111111111111", "second") + "," + kGoodB + "," +
                             entry("ABCDEF12-1111-4111-8111-111111111111", "third") + "]";
    const auto first = decodeHistoryFile(file);
    const auto again = decodeHistoryFile(file);
    ASSERT_EQ(texts(first.entries), (std::vector<std::string>{"alpha", "second", "beta \"quoted\" {braces]", "third"}));
    // The first of them keeps the id; the other two get new valid ids, four distinct in all.
    EXPECT_EQ(first.entries[0].id, "ABCDEF12-1111-4111-8111-111111111111");
    std::set<std::string> ids;
    for (const auto& entry : first.entries) {
        EXPECT_TRUE(isUUID(entry.id)) << entry.id;
        ids.insert(entry.id);
    }
    EXPECT_EQ(ids.size(), 4u);
    // Two reads of the same bytes give the same replacement ids.
    EXPECT_EQ(first.entries, again.entries);
    // Writing the renamed entries and reading them back keeps the new ids.
    EXPECT_EQ(decodeHistoryFile(encodeHistoryFile(first.entries)).entries, first.entries);
}

TEST(HistoryFile, TheDamagedOriginalIsKeptAsideBeforeTheFirstSave) {
    // A list with a bad entry, a truncated list, and text that is not JSON at all.
    for (const std::string& original : {"[" + kGoodA + ",{\"id\":1}]", "[" + kGoodA + ",", std::string("garbage")}) {
        HistoryFixture f;
        writeFileAtomically(f.file(), original, std::filesystem::perms(0644));
        auto store = f.open();
        // Only the garbage file has no good entry; the other two keep kGoodA.
        const size_t good = original == "garbage" ? 0 : 1;
        EXPECT_EQ(store->entries().size(), good) << original;
        EXPECT_TRUE(readWholeFile(f.file()) == original) << "loading alone changes nothing";

        store->add("new words", 1, {}, {}, TextFormattingMode::raw);
        store->flushPendingSave();
        const auto copy = store->corruptCopyPath();
        ASSERT_TRUE(copy) << original;
        EXPECT_EQ(copy->filename().string().rfind("history.json.corrupt-", 0), 0u);
        EXPECT_EQ(readWholeFile(*copy), original);
        // The kept copy is readable and writable only by its owner.
        EXPECT_EQ(test::fileMode(*copy), 0600u);
        // The saved file holds the good entries plus the new one.
        EXPECT_EQ(decodeHistoryFile(*readWholeFile(f.file())).entries.size(), good + 1);

        store->add("more", 1, {}, {}, TextFormattingMode::raw);
        store->flushPendingSave();
        EXPECT_EQ(store->corruptCopyPath(), copy) << "kept once, not at every save";
    }
}

}  // namespace
}  // namespace sorvano
