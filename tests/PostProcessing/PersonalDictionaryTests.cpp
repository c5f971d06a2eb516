/*
 * Tests CustomVocabularyStore, the personal dictionary kept as one JSON document stored as bytes
 * under a UserDefaults key. Entries carry an id, an original, a replacement, a category, an
 * enabled flag and a match type. apply rewrites text with the enabled entries, optionally
 * overridden by a per-call snapshot, and formatterHints lists the same entries as one line of hint
 * text. Every change rewrites the whole document starting from what is stored, so several store
 * objects over one key, and several threads, keep each other's changes. Loading tolerates bad
 * entries, the older document form and bytes that are no document, backing up unreadable bytes on
 * the first rewrite, while import is strict and leaves everything unchanged when it fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
using Category = PersonalDictionaryCategory;
using MatchType = PersonalDictionaryMatchType;

const std::string kDictionaryKey = "sorvano.customVocabulary";

// Each call makes a fresh UUID, so two entries built here never share an id unless a test sets
// one.
PersonalDictionaryEntry entry(std::string original, std::string replacement, MatchType matchType = MatchType::wholeWord,
                              bool enabled = true, Category category = Category::custom) {
    return PersonalDictionaryEntry{makeUUID(), std::move(original), std::move(replacement), category, enabled, matchType};
}

// Returns JSON null when nothing is stored under the key, otherwise the parsed stored bytes.
// json::parse throws if the bytes are not JSON.
json storedDocument(const UserDefaults& defaults, const std::string& key = kDictionaryKey) {
    auto bytes = defaults.dataValue(key);
    if (!bytes) return nullptr;
    return json::parse(bytes->begin(), bytes->end());
}

struct Case {
    std::string input;
    std::string expected;
};

/// Counts the writes it is asked for.
class CountingDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override { return inner.object(key); }
    // Only set is counted. Reads and removals pass straight to the in-memory defaults, so writes
    // tells how many times the store saved.
    void set(const std::string& key, DefaultsValue value) override {
        ++writes;
        inner.set(key, std::move(value));
    }
    void remove(const std::string& key) override { inner.remove(key); }
    int writes = 0;

private:
    InMemoryUserDefaults inner;
};

class PersonalDictionaryTest : public ::testing::Test {
protected:
    // defaults is declared before store, so it exists when the store is built over it, and it
    // outlives the store.
    CountingDefaults defaults;
    CustomVocabularyStore store{defaults, kDictionaryKey};

    // A null overrides pointer applies the stored entries alone.
    void expectApplied(const std::vector<Case>& cases, const CustomVocabularySnapshot* overrides = nullptr) {
        for (const auto& c : cases) EXPECT_EQ(store.apply(c.input, overrides), c.expected) << "input: " << c.input;
    }
};

TEST_F(PersonalDictionaryTest, WholeWordEntriesMatchOnlyWholeWordsIgnoringCase) {
    store.upsertEntry(entry("iphone", "iPhone"));
    // Matching ignores case. Letters, digits, underscores and an accented letter all count as part
    // of a word, so iphones, iphone_x, iphone2 and éiphone stay unchanged. A hyphen, comma or full
    // stop acts as a boundary.
    expectApplied({
        {"my iphone broke", "my iPhone broke"},
        {"IPHONE", "iPhone"},
        {"iphones", "iphones"},
        {"iphone_x", "iphone_x"},
        {"my-iphone", "my-iPhone"},
        {"iphone2", "iphone2"},
        {"iphone, iphone.", "iPhone, iPhone."},
        {"\u00e9iphone", "\u00e9iphone"},
        {"", ""},
    });
}

TEST_F(PersonalDictionaryTest, SubstringEntriesMatchInsideWords) {
    store.upsertEntry(entry("colour", "color", MatchType::substring));
    // The match ignores case, but the replacement is inserted as written, so Colours becomes
    // colors. A space splits the term, so colo ur is untouched.
    expectApplied({{"Colours", "colors"}, {"watercolour colourful", "watercolor colorful"}, {"colo ur", "colo ur"}});
}

TEST_F(PersonalDictionaryTest, WholeWordEntriesApplyFirstLongestOriginalFirst) {
    store.upsertEntry(entry("york", "YORK"));
    store.upsertEntry(entry("new york", "New York"));
    store.upsertEntry(entry("do", "DO", MatchType::substring));
    store.upsertEntry(entry("cat", "dog"));
    // Whole-word entries run first, longest original first, each over the previous result, and
    // substring entries run after them. For example, new york becomes New York, and york then
    // matches its York to give New YORK. Likewise, cat becomes dog before do turns it into DOg.
    expectApplied({{"new york", "New YORK"}, {"cat", "DOg"}});
}

TEST_F(PersonalDictionaryTest, EntriesThatFeedEachOtherCannotGrowTheTextWithoutBound) {
    // Each entry multiplies what the longer ones before it made; unbounded, this reaches gigabytes.
    const std::string many(40, 'a');
    // Substring entries applied from aaaa down to a each turn every match into 40 characters, so
    // each step multiplies the previous step's output.
    for (const char* original : {"aaaa", "aaa", "aa", "a"}) store.upsertEntry(entry(original, many, MatchType::substring));
    ScopedLogCapture log;
    for (const std::string& input : std::vector<std::string>{"aaaa", std::string(300, 'a') + " secret words"}) {
        const std::string result = store.apply(input);
        // The limit stops the chain once the output grows too far. Even so, the result is still
        // longer than the input, and the log reports the skip without quoting the text.
        EXPECT_LE(result.size(), input.size() * 4 + 4000) << input.size();
        EXPECT_GT(result.size(), input.size()) << "entries before the limit still apply";
    }
    EXPECT_TRUE(log.contains("remaining entries were skipped")) << log.text();
    EXPECT_FALSE(log.contains("secret")) << log.text();
    // Growth within the limit is left alone.
    store.setSnapshot(CustomVocabularySnapshot({entry("x", "xyz", MatchType::substring)}));
    EXPECT_EQ(store.apply(std::string(2000, 'x')).size(), 6000u);
}

TEST_F(PersonalDictionaryTest, OriginalsAndReplacementsAreLiteral) {
    // Originals full of pattern syntax, including the sequence that ends a quoted literal.
    store.upsertEntry(entry("c++", "C++"));
    store.upsertEntry(entry("1.5", "one point five"));
    store.upsertEntry(entry("a\\Eb", "ab"));
    store.upsertEntry(entry("(x)", "[x]"));
    store.upsertEntry(entry("dollar", "$1 \\0 \\"));
    store.upsertEntry(entry("^.*$", "any", MatchType::substring));
    // Regex-like characters, a \E sequence, and $1 or \0 in replacements are all taken literally.
    // 1.5 does not match 105.
    expectApplied({
        {"I like c++ a lot", "I like C++ a lot"},
        {"version 1.5 not 105", "version one point five not 105"},
        {"x a\\Eb y", "x ab y"},
        {"see (x) here", "see [x] here"},
        {"one dollar", "one $1 \\0 \\"},
        {"text ^.*$ end", "text any end"},
        {"plain text", "plain text"},
    });
}

TEST_F(PersonalDictionaryTest, DisabledEntriesAreKeptButNeverApplied) {
    auto disabled = entry("gonna", "going to", MatchType::wholeWord, false);
    store.upsertEntry(disabled);
    EXPECT_EQ(store.apply("gonna go"), "gonna go");
    EXPECT_EQ(store.formatterHints(12), std::nullopt);
    // containsEntry trims the original and ignores its case, compares a given replacement ignoring
    // case, requires the same match type, and returns false for a blank original. Disabled entries
    // still count.
    EXPECT_TRUE(store.containsEntry("  GONNA ", std::nullopt, MatchType::wholeWord));
    EXPECT_TRUE(store.containsEntry("gonna", std::string("Going To"), MatchType::wholeWord));
    EXPECT_FALSE(store.containsEntry("gonna", std::string("going"), MatchType::wholeWord));
    EXPECT_FALSE(store.containsEntry("gonna", std::nullopt, MatchType::substring));
    EXPECT_FALSE(store.containsEntry("   ", std::nullopt, MatchType::wholeWord));
}

TEST_F(PersonalDictionaryTest, ProfileOverridesWinAndAnyProfileMerges) {
    store.upsertEntry(entry("k8s", "Kubernetes"));
    store.upsertEntry(entry("Iphone", "iPhone"));
    CustomVocabularySnapshot overrides({entry("K8S", "kube")});
    CustomVocabularySnapshot empty;
    // Entries in a non-null snapshot take the place of stored entries with the same original,
    // ignoring case. So K8S -> kube wins while the stored Iphone entry still applies. An empty
    // snapshot leaves the stored entries alone. Hints follow the same merge.
    expectApplied({{"k8s on iphone", "kube on iPhone"}}, &overrides);
    expectApplied({{"k8s on iphone", "Kubernetes on iPhone"}}, &empty);
    auto hints = store.formatterHints(12, &overrides);
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("K8S -> kube"), std::string::npos);
    EXPECT_EQ(hints->find("Kubernetes"), std::string::npos);
}

TEST_F(PersonalDictionaryTest, FormatterHints) {
    EXPECT_EQ(store.formatterHints(12), std::nullopt);
    store.upsertEntry(entry("kubernetes", "Kubernetes"));
    store.setAlwaysCapitalize({"iPhone"});
    // Hints list the enabled entries first, then the always-capitalize words as word -> word,
    // joined by semicolons after a fixed header. A limit of 0 still gives one item, and -5 gives
    // the same as 1, so the count is raised to at least one.
    EXPECT_EQ(store.formatterHints(12), "Personal dictionary (preserve these terms): kubernetes -> Kubernetes; iPhone -> iPhone");
    EXPECT_EQ(store.formatterHints(0), "Personal dictionary (preserve these terms): kubernetes -> Kubernetes");
    EXPECT_EQ(store.formatterHints(-5), store.formatterHints(1));
}

TEST_F(PersonalDictionaryTest, UpsertTrimsAndReplacesByIdThenByOriginal) {
    // The original and the replacement are trimmed on the way in. An entry whose original or
    // replacement is blank after trimming is dropped.
    store.upsertEntry(entry("  Kubernetes  ", " K8s\n"));
    ASSERT_EQ(store.snapshot().entries.size(), 1u);
    EXPECT_EQ(store.snapshot().entries[0].original, "Kubernetes");
    EXPECT_EQ(store.snapshot().entries[0].replacement, "K8s");

    store.upsertEntry(entry("blank", "   "));
    store.upsertEntry(entry(" ", "x"));
    EXPECT_EQ(store.snapshot().entries.size(), 1u);

    store.upsertEntry(entry("iphone", "iPhone"));
    // IPHONE replaces the iphone entry in place, with its own id and category, because the term
    // matches ignoring case and the match type is the same. The substring entry for iphone is a
    // separate third entry.
    auto upper = entry("IPHONE", "iPhone!", MatchType::wholeWord, true, Category::names);
    store.upsertEntry(upper);
    store.upsertEntry(entry("iphone", "iPhone", MatchType::substring));
    auto entries = store.snapshot().entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], upper);
    EXPECT_EQ(entries[2].matchType, MatchType::substring);

    // The id of entry A with the original of entry B replaces A, and B goes: two entries for one term
    // would not survive the next launch, which keeps one of them.
    auto a = entries[0];
    auto b = entries[1];
    // renamed has A's id and B's original. It takes A's place and B is removed, leaving two
    // entries, and a reopened store reads the same list.
    auto renamed = entry(b.original, "other");
    renamed.id = a.id;
    store.upsertEntry(renamed);
    entries = store.snapshot().entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], renamed);
    EXPECT_EQ(entries[1].matchType, MatchType::substring);
    EXPECT_EQ(CustomVocabularyStore(defaults, kDictionaryKey).snapshot(), store.snapshot());
}

TEST_F(PersonalDictionaryTest, SavingNeverReplacesAnotherEntry) {
    auto alpha = entry("alpha", "Alpha");
    auto bravo = entry("bravo", "Bravo");
    // saveEntry returns either saved or conflicting. It refuses when another id already holds the
    // trimmed original, ignoring case, for the same match type.
    ASSERT_TRUE(store.saveEntry(alpha).saved);
    ASSERT_TRUE(store.saveEntry(bravo).saved);
    struct Row {
        const char* label;
        PersonalDictionaryEntry given;
        std::optional<std::string> conflictingId;  // none: saved
    };
    auto renamedOntoBravo = alpha;
    renamedOntoBravo.original = " BRAVO ";
    auto renamedCase = alpha;
    renamedCase.original = "ALPHA";
    auto bravoAsSubstring = entry("Bravo", "b", MatchType::substring);
    // Renaming an entry within its own letters, or reusing a term with the other match type, is
    // not a conflict. After these rows the store holds ALPHA, bravo and the substring Bravo.
    const Row rows[] = {
        {"a new entry for a stored term", entry("Bravo", "B"), bravo.id},
        {"an entry renamed onto another's term", renamedOntoBravo, bravo.id},
        {"an entry renamed in its own letters", renamedCase, std::nullopt},
        {"the same term for the other match type", bravoAsSubstring, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto before = store.snapshot();
        const auto result = store.saveEntry(row.given);
        if (row.conflictingId) {
            ASSERT_TRUE(result.conflicting.has_value());
            EXPECT_EQ(result.conflicting->id, *row.conflictingId);
            EXPECT_FALSE(result.saved.has_value());
            // A refused save changes nothing. Every row also checks that the stored document reads
            // back as the in-memory snapshot.
            EXPECT_EQ(store.snapshot(), before);
        } else {
            ASSERT_TRUE(result.saved.has_value());
            EXPECT_EQ(result.saved->original, trimmedText(row.given.original));
        }
        EXPECT_EQ(CustomVocabularyStore(defaults, kDictionaryKey).snapshot(), store.snapshot());
    }
    EXPECT_EQ(store.snapshot().entries.size(), 3u);
    // A blank original cannot be saved at all.
    EXPECT_FALSE(store.saveEntry(entry(" ", "x")).saved.has_value());
}

TEST_F(PersonalDictionaryTest, EveryChangeLeavesOneEntryPerIdAndTerm) {
    // Entries as an older build or another program may hand over: two share an id, two share a term.
    const std::string shared = "00000000-0000-4000-8000-000000000001";
    PersonalDictionaryEntry first{shared, "alpha", "Alpha", Category::custom, true, MatchType::wholeWord};
    PersonalDictionaryEntry second{shared, "bravo", "Bravo", Category::custom, true, MatchType::wholeWord};
    CustomVocabularySnapshot given;
    given.entries = {first, second, entry("Charlie", "C"), entry("charlie", "Charlie")};
    // setSnapshot keeps the first holder of a shared id and gives the second a new UUID. Of two
    // entries for the same term, ignoring case, it keeps the later one.
    store.setSnapshot(given);
    auto entries = store.snapshot().entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, shared);
    EXPECT_NE(entries[1].id, shared);
    EXPECT_TRUE(isUUID(entries[1].id));
    EXPECT_EQ(entries[2].replacement, "Charlie") << "the later entry for a term wins, as the load decides";
    EXPECT_EQ(CustomVocabularyStore(defaults, kDictionaryKey).snapshot(), store.snapshot());
    // Removing by the shared id removes one entry only.
    store.removeEntry(shared);
    entries = store.snapshot().entries;
    ASSERT_EQ(entries.size(), 2u);
    // After normalising, only alpha held the shared id, so bravo moves to the front.
    EXPECT_EQ(entries[0].original, "bravo");
}

TEST_F(PersonalDictionaryTest, IdsAreStoredInAFormTheNextLaunchReads) {
    auto lower = entry("alpha", "Alpha");
    lower.id = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    auto missing = entry("beta", "Beta");
    missing.id = "";
    store.upsertEntry(lower);
    store.upsertEntry(missing);
    // A lower-case id is stored in upper case, and an empty id is replaced by a new UUID, so
    // setEntryEnabled with the upper-case form finds the entry. Ordinary rewrites create no backup
    // key.
    store.setEntryEnabled("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", false);
    auto entries = CustomVocabularyStore(defaults, kDictionaryKey).snapshot().entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(entries[0].isEnabled);
    EXPECT_TRUE(isUUID(entries[1].id));
    EXPECT_FALSE(defaults.contains(kDictionaryKey + ".backup"));
}

TEST_F(PersonalDictionaryTest, OlderFormOperations) {
    // upsertCorrection takes a substring flag. SEQUEL hits the stored sequel entry: it keeps the
    // stored original spelling but takes the new replacement, and the category is inferred from
    // Sequel.
    store.upsertCorrection(" sequel ", "SQL", false);
    store.upsertCorrection("colour", "color", true);
    store.upsertCorrection("SEQUEL", "Sequel", false);
    auto snapshot = store.snapshot();
    ASSERT_EQ(snapshot.entries.size(), 2u);
    EXPECT_EQ(snapshot.entries[0].original, "sequel");
    EXPECT_EQ(snapshot.entries[0].replacement, "Sequel");
    EXPECT_EQ(snapshot.entries[0].category, Category::names);
    // corrections() and substringCorrections() split the entries by match type into maps keyed by
    // original.
    EXPECT_EQ(snapshot.corrections(), (CorrectionMap{{"sequel", "Sequel"}}));
    EXPECT_EQ(snapshot.substringCorrections(), (CorrectionMap{{"colour", "color"}}));

    // setAlwaysCapitalize replaces the previous word list and drops blank words. Those words do
    // not show up in corrections().
    store.setAlwaysCapitalize({"iPhone", "  ", " macOS "});
    store.setAlwaysCapitalize({"iPhone", "GitHub"});
    EXPECT_EQ(store.snapshot().alwaysCapitalize(), (std::vector<std::string>{"iPhone", "GitHub"}));
    EXPECT_EQ(store.snapshot().corrections().size(), 1u);

    // Removal ignores the case of the original and honours the flag, so removing colour as a
    // whole-word correction leaves the substring one in place.
    store.removeCorrection("SEQUEL", false);
    store.removeCorrection("colour", false);
    EXPECT_TRUE(store.snapshot().corrections().empty());
    EXPECT_EQ(store.snapshot().substringCorrections().size(), 1u);
}

TEST(PersonalDictionarySnapshot, CategoryInference) {
    struct Row {
        const char* text;
        Category expected;
    };
    // All-capital or numeric text is a technical term. A capital followed by lower case, including
    // a lone capital or an accented one, is a name. Lower case, several words, empty text or mixed
    // case such as iPhone stay custom.
    for (const Row& row : std::vector<Row>{{"SQL", Category::technicalTerms},
                                           {"42", Category::technicalTerms},
                                           {"A", Category::names},
                                           {"Kubernetes", Category::names},
                                           {"\u00c9mile", Category::names},
                                           {"going to", Category::custom},
                                           {"a", Category::custom},
                                           {"", Category::custom},
                                           {"iPhone", Category::custom}}) {
        EXPECT_EQ(CustomVocabularySnapshot::inferredCategory(row.text), row.expected) << row.text;
    }
}

TEST(PersonalDictionarySnapshot, NormalisationTrimsDropsAndKeepsTheLastPerOriginal) {
    // Trimming turns " a " into a. b has a blank replacement and is dropped. A, a later entry for
    // the same term ignoring case, replaces a. The substring a is a separate term.
    CustomVocabularySnapshot snapshot({entry(" a ", "1"), entry("b", "  "), entry("A", "2"), entry("a", "3", MatchType::substring)});
    ASSERT_EQ(snapshot.entries.size(), 2u);
    EXPECT_EQ(snapshot.entries[0].original, "A");
    EXPECT_EQ(snapshot.entries[0].replacement, "2");
    EXPECT_EQ(snapshot.entries[1].matchType, MatchType::substring);
}

TEST_F(PersonalDictionaryTest, DisplayOrderGroupsByCategoryThenOriginalIgnoringCase) {
    store.upsertEntry(entry("zeta", "Z", MatchType::wholeWord, true, Category::technicalTerms));
    store.upsertEntry(entry("bob", "Bob", MatchType::wholeWord, true, Category::names));
    store.upsertEntry(entry("Beta", "b", MatchType::wholeWord, true, Category::custom));
    store.upsertEntry(entry("alpha", "a", MatchType::wholeWord, true, Category::custom));
    store.upsertEntry(entry("Alice", "A", MatchType::wholeWord, true, Category::names));
    std::vector<std::string> originals;
    for (const auto& e : store.allEntries()) originals.push_back(e.original);
    // Categories come in the order custom, names, technical terms, and originals sort ignoring
    // case within each category, so alpha comes before Beta.
    EXPECT_EQ(originals, (std::vector<std::string>{"alpha", "Beta", "Alice", "bob", "zeta"}));
}

TEST_F(PersonalDictionaryTest, EveryChangeRewritesTheWholeDocument) {
    auto a = entry("iphone", "iPhone");
    store.upsertEntry(a);
    store.upsertEntry(entry("colour", "color", MatchType::substring));
    json stored = storedDocument(defaults);
    // The stored document holds the entries array plus corrections, alwaysCapitalize and
    // substringCorrections, which are derived from it.
    ASSERT_TRUE(stored["entries"].is_array());
    EXPECT_EQ(stored["entries"].size(), 2u);
    EXPECT_EQ(stored["entries"][0]["id"], a.id);
    EXPECT_EQ(stored["entries"][0]["category"], "custom");
    EXPECT_EQ(stored["entries"][0]["isEnabled"], true);
    EXPECT_EQ(stored["entries"][0]["matchType"], "wholeWord");
    EXPECT_EQ(stored["corrections"], (json{{"iphone", "iPhone"}}));
    EXPECT_EQ(stored["alwaysCapitalize"], json::array());
    EXPECT_EQ(stored["substringCorrections"], (json{{"colour", "color"}}));

    // An unknown id stores the unchanged list again; enabling an unknown id stores nothing.
    defaults.writes = 0;
    // Enabling an unknown id writes nothing, while removing an unknown id rewrites the same
    // document once.
    store.setEntryEnabled(makeUUID(), false);
    EXPECT_EQ(defaults.writes, 0);
    store.removeEntry(makeUUID());
    EXPECT_EQ(defaults.writes, 1);
    EXPECT_EQ(storedDocument(defaults), stored);

    CustomVocabularyStore reopened(defaults, kDictionaryKey);
    EXPECT_EQ(reopened.snapshot(), store.snapshot());
}

TEST(PersonalDictionaryDocument, ReadsEntriesAloneWhenPresentElseTheOlderForm) {
    InMemoryUserDefaults defaults;
    // When an entries array is present, the older corrections map is ignored, extra fields are
    // tolerated, and the id is upper-cased on load.
    json document = {{"entries", json::array({{{"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
                                              {"original", "foo"},
                                              {"replacement", "bar"},
                                              {"category", "custom"},
                                              {"isEnabled", false},
                                              {"matchType", "substring"},
                                              {"extra", 1}}})},
                     {"corrections", {{"ignored", "yes"}}}};
    defaults.set(kDictionaryKey, toBytes(document.dump()));
    CustomVocabularyStore store(defaults, kDictionaryKey);
    auto entries = store.snapshot().entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(entries[0].isEnabled);

    struct Row {
        const char* replacement;
        Category category;
    };
    for (const Row& row : std::vector<Row>{{"SQL", Category::technicalTerms},
                                           {"Kubernetes", Category::names},
                                           {"going to", Category::custom}}) {
        // A document with only corrections yields enabled whole-word entries whose category is
        // inferred from the replacement.
        defaults.set(kDictionaryKey, toBytes(json{{"corrections", {{"word", row.replacement}}}}.dump()));
        auto older = CustomVocabularyStore(defaults, kDictionaryKey).snapshot().entries;
        ASSERT_EQ(older.size(), 1u);
        EXPECT_EQ(older[0].matchType, MatchType::wholeWord);
        EXPECT_TRUE(older[0].isEnabled);
        EXPECT_EQ(older[0].category, row.category) << row.replacement;
    }

    // The older form stays as stored until the first change rewrites it in the current form.
    json older = {{"corrections", {{"iphone", "iPhone"}}},
                  {"alwaysCapitalize", {"GitHub", "iphone"}},
                  {"substringCorrections", {{"colour", "color"}}}};
    defaults.set(kDictionaryKey, toBytes(older.dump()));
    // Loading does not rewrite the older form. The always-capitalize word iphone and the iphone
    // correction collapse into one entry that counts as always-capitalize, so three entries remain
    // and corrections() is empty. The words are sorted because the test does not fix their order.
    CustomVocabularyStore converted(defaults, kDictionaryKey);
    EXPECT_EQ(storedDocument(defaults), older);
    auto snapshot = converted.snapshot();
    EXPECT_EQ(snapshot.entries.size(), 3u);
    auto words = snapshot.alwaysCapitalize();
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, (std::vector<std::string>{"GitHub", "iphone"}));
    EXPECT_TRUE(snapshot.corrections().empty());
    converted.upsertEntry(entry("new", "New"));
    EXPECT_EQ(storedDocument(defaults)["entries"].size(), 4u);
}

TEST(PersonalDictionaryDocument, ExportImportRoundTripAndStrictImport) {
    InMemoryUserDefaults defaults;
    CustomVocabularyStore store(defaults, kDictionaryKey);
    store.upsertEntry(entry("iphone", "iPhone"));
    store.upsertEntry(entry("colour", "color", MatchType::substring, false, Category::technicalTerms));
    store.setAlwaysCapitalize({"GitHub"});
    Bytes exported = store.exportJSON();

    InMemoryUserDefaults other;
    CustomVocabularyStore imported(other, kDictionaryKey);
    imported.upsertEntry(entry("old", "Old"));
    // Import replaces the whole dictionary, dropping the old entry, and stores the same bytes that
    // the source store holds.
    imported.importJSON(exported);
    EXPECT_EQ(imported.snapshot(), store.snapshot());
    EXPECT_EQ(other.dataValue(kDictionaryKey), defaults.dataValue(kDictionaryKey));

    json bad = json::parse(exported.begin(), exported.end());
    bad["entries"][1]["category"] = "people";
    // An unknown category, truncated JSON, a top-level array and invalid UTF-8 all fail with
    // decodingFailed and a could-not-be-read message. Each failure leaves both the snapshot and
    // the stored bytes as they were.
    for (const Bytes& input : {toBytes(bad.dump()), toBytes("{\"entries\": [ tru"), toBytes("[]"), Bytes{0xFF, 0xFE}}) {
        try {
            imported.importJSON(input);
            ADD_FAILURE() << "import accepted " << toString(input);
        } catch (const PersonalDictionaryDocumentError& error) {
            EXPECT_EQ(error.errorCase(), "decodingFailed");
            EXPECT_NE(std::string(error.what()).find("could not be read"), std::string::npos);
        }
    }
    EXPECT_EQ(imported.snapshot(), store.snapshot());
    EXPECT_EQ(other.dataValue(kDictionaryKey), defaults.dataValue(kDictionaryKey));
}

TEST(PersonalDictionaryDocument, AnUnreadableEntryIsSkippedAndTheOriginalKeptBeforeTheFirstRewrite) {
    InMemoryUserDefaults defaults;
    auto good = [](const char* original) {
        return json{{"id", makeUUID()}, {"original", original}, {"replacement", "X"},
                    {"category", "custom"}, {"isEnabled", true}, {"matchType", "wholeWord"}};
    };
    json badCategory = good("bad");
    badCategory["category"] = "people";
    json missingId = good("noid");
    missingId.erase("id");
    // Entries with an unknown category, without an id, or that are not objects are skipped on
    // load, while one and two still apply.
    Bytes original = toBytes(json{{"entries", {good("one"), badCategory, missingId, "text", good("two")}}}.dump());
    defaults.set(kDictionaryKey, original);

    CustomVocabularyStore store(defaults, kDictionaryKey);
    std::vector<std::string> originals;
    for (const auto& e : store.snapshot().entries) originals.push_back(e.original);
    EXPECT_EQ(originals, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(store.apply("one two"), "X X");
    // Loading alone neither rewrites nor backs up.
    EXPECT_EQ(defaults.dataValue(kDictionaryKey), original);
    EXPECT_FALSE(defaults.contains(kDictionaryKey + ".backup"));

    store.upsertEntry(entry("three", "3"));
    // The first change saves the bytes as they were first read under the key plus .backup, then
    // writes one, two and three in the current form.
    EXPECT_EQ(defaults.dataValue(kDictionaryKey + ".backup"), original);
    EXPECT_EQ(storedDocument(defaults)["entries"].size(), 3u);

    // Later rewrites of a document that read in full leave the backup alone.
    store.upsertEntry(entry("four", "4"));
    EXPECT_EQ(defaults.dataValue(kDictionaryKey + ".backup"), original);
}

TEST(PersonalDictionaryDocument, BytesThatAreNoDocumentStartEmptyAndAreBackedUp) {
    // 1e999 is well-formed JSON that no double holds.
    for (const Bytes& stored : {toBytes("not json"), toBytes("[1,2]"), toBytes("{\"entries\": 5}"),
                                toBytes("{\"entries\": [], \"version\": 1e999}")}) {
        // Text that is not JSON, a top-level array, a non-array entries value and a number too
        // large for a double all load as an empty dictionary. The first change backs up those
        // bytes and writes a fresh document.
        InMemoryUserDefaults defaults;
        defaults.set(kDictionaryKey, stored);
        CustomVocabularyStore store(defaults, kDictionaryKey);
        EXPECT_TRUE(store.snapshot().entries.empty());
        store.upsertEntry(entry("a", "b"));
        EXPECT_EQ(defaults.dataValue(kDictionaryKey + ".backup"), stored);
        EXPECT_EQ(storedDocument(defaults)["entries"].size(), 1u);
    }
}

TEST(PersonalDictionarySharing, OneInstancePerKeyAndASecondInstanceNeverOverwritesUnseenChanges) {
    InMemoryUserDefaults defaults;
    // sharedStore hands out one instance per defaults and key pair, and a different key gives
    // another instance.
    auto shared = sharedStore<CustomVocabularyStore>(defaults, kDictionaryKey);
    EXPECT_EQ(shared, sharedStore<CustomVocabularyStore>(defaults, kDictionaryKey));
    EXPECT_NE(shared, sharedStore<CustomVocabularyStore>(defaults, "other.key"));

    // A second object over the same key, created before the first one's change.
    CustomVocabularyStore second(defaults, kDictionaryKey);
    // Each change starts from the stored document, not from the object's own copy. So second adds
    // beta next to alpha instead of overwriting it, and its apply sees alpha too.
    shared->upsertEntry(entry("alpha", "Alpha"));
    second.upsertEntry(entry("beta", "Beta"));
    std::vector<std::string> stored;
    json document = storedDocument(defaults);
    for (const auto& e : document["entries"]) stored.push_back(e["original"]);
    EXPECT_EQ(stored, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(second.apply("alpha beta"), "Alpha Beta");

    // The first one, too, starts its next change from what the second stored.
    shared->removeCorrection("alpha", false);
    // Only alpha goes, and the beta written by the other object survives.
    EXPECT_EQ(storedDocument(defaults)["entries"].size(), 1u);
    EXPECT_EQ(storedDocument(defaults)["entries"][0]["original"], "beta");
}

TEST(PersonalDictionarySharing, ConcurrentChangesAreAllKept) {
    InMemoryUserDefaults defaults;
    auto store = sharedStore<CustomVocabularyStore>(defaults, kDictionaryKey);
    CustomVocabularyStore other(defaults, kDictionaryKey);
    std::vector<std::thread> threads;
    // Four threads each add 25 distinct entries between apply calls: two work on the shared
    // instance and two on a separate one over the same key. All 100 entries must survive, both in
    // storage and in a fresh load.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CustomVocabularyStore& target = t % 2 == 0 ? *store : other;
            for (int i = 0; i < 25; ++i) {
                target.upsertEntry(entry("w" + std::to_string(t) + "_" + std::to_string(i), "x"));
                target.apply("w0_0 w1_1 w2_2");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(storedDocument(defaults)["entries"].size(), 100u);
    EXPECT_EQ(CustomVocabularyStore(defaults, kDictionaryKey).snapshot().entries.size(), 100u);
}

}  // namespace
}  // namespace sorvano
