/*
 * Checks how the correction detection service turns inserted text and the text the user left into
 * word pairs, splits and classifies words, and learns personal dictionary entries once a pair has
 * been seen often enough. The fixture wires the service to an in-memory dictionary and settings, a
 * threshold provider that counts its calls, and a manual scheduler. Learning tests append records
 * to the service's record store, then call autoLearnDictionaryEntries, as observe does.
 */
#include <gtest/gtest.h>

#include "CorrectionFakes.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using test::kate;
using test::ManualScheduler;
using test::ScriptedContextReader;
using Service = CorrectionDetectionService;
using Pairs = std::vector<CorrectionPair>;

TEST(CorrectionPairs, WorkedExamples) {
    EXPECT_EQ(Service::extractCorrectionPairs("I will meat you at the cafe", "I will meet you at the caf\u00e9"),
              (Pairs{{"cafe", "caf\u00e9", 1}, {"meat", "meet", 1}}));
    // The case-only change smith→Smith and the appended 'please' give no pair.
    EXPECT_EQ(Service::extractCorrectionPairs("send it to jon smith", "send it to John Smith please"),
              (Pairs{{"jon", "John", 1}}));
    // Four words against five: the positions give the→all, recipts→the and now→receipts, and a
    // further pass adds recipts→receipts. Expected lists are ordered by original word, and the
    // order of the two 'recipts' pairs is left unchecked.
    Pairs receipts = Service::extractCorrectionPairs("fix the recipts now", "fix all the receipts now");
    ASSERT_EQ(receipts.size(), 4u);
    EXPECT_EQ(receipts[0], (CorrectionPair{"now", "receipts", 1}));
    EXPECT_EQ(receipts[1].original, "recipts");
    EXPECT_EQ(receipts[2].original, "recipts");
    EXPECT_EQ(receipts[3], (CorrectionPair{"the", "all", 1}));
}

TEST(CorrectionPairs, EdgeCases) {
    struct Case {
        const char* before;
        const char* after;
        Pairs expected;
    };
    // Texts with no words yield nothing. Corrected words come back composed, so e plus a combining
    // acute becomes é. Pairs differing only in case merge, here into one Teh→The counted 3. Words
    // added at the end pair with nothing.
    const Case cases[] = {
        {"!!! ...", "hello world", {}},
        {"hello world", "--- ???", {}},
        {"Hello World", "hello, world!", {}},
        {"don't stop", "dont stop", {{"don", "dont", 1}}},  // the apostrophe separates words
        {"a cat", "an cat", {}},          // two-letter words never reach the result
        {"cafe", "cafe\u0301", {{"cafe", "caf\u00e9", 1}}},
        {"teh one and teh two and Teh three", "the one and the two and The three", {{"Teh", "The", 3}}},
        {"alpha beta", "alpha beta gamma delta", {}},
        {"one two three four", "one two three five six", {{"four", "five", 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Service::extractCorrectionPairs(c.before, c.after), c.expected) << c.before << " -> " << c.after;
    }
    // Different lengths: a new candidate of the unmatched pass counts, a positional one does not count twice.
    EXPECT_EQ(Service::extractCorrectionPairs("alpha beta gamma", "alpha gamma delta epsilon"),
              (Pairs{{"beta", "gamma", 1}, {"beta", "delta", 1}, {"gamma", "delta", 1}}));
}

TEST(CorrectionPairs, TokensAndCategories) {
    // Apostrophes, hyphens, commas and whitespace split words, while non-ASCII letters and digits
    // stay inside them; one-letter tokens survive here and are dropped only when pairs are
    // extracted.
    EXPECT_EQ(Service::tokenizeWords("it's a well-known caf\u00e9, 2025!\n  x"),
              (std::vector<std::string>{"it", "s", "a", "well", "known", "caf\u00e9", "2025", "x"}));
    struct Case {
        const char* word;
        PersonalDictionaryCategory category;
    };
    // All capitals or digits give technical terms, a capital followed by lower case (accented too)
    // gives names, and lower case or mixed case such as iPhone gives custom.
    const Case cases[] = {
        {"API", PersonalDictionaryCategory::technicalTerms},  {"2025", PersonalDictionaryCategory::technicalTerms},
        {"Paris", PersonalDictionaryCategory::names},         {"\u00c9lise", PersonalDictionaryCategory::names},
        {"kubernetes", PersonalDictionaryCategory::custom},   {"iPhone", PersonalDictionaryCategory::custom},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::inferredCategory(c.word), c.category) << c.word;
}

// Members initialize in declaration order, so service must stay below everything make reads; the 5
// is the delay the service hands the scheduler.
struct Learning : ::testing::Test {
    InMemoryUserDefaults defaults;
    std::shared_ptr<CustomVocabularyStore> dictionary =
        std::make_shared<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    int64_t threshold = 3;
    int providerCalls = 0;
    ManualScheduler scheduler;
    std::shared_ptr<Service> service = make(dictionary);

    std::shared_ptr<Service> make(std::shared_ptr<CustomVocabularyStore> store) {
        return std::make_shared<Service>(store, defaults, 5, [this] {
            ++providerCalls;
            return threshold;
        }, scheduler.function());
    }
    CorrectionRecord recordOf(Pairs pairs) {
        CorrectionRecord record;
        record.id = "00000000-0000-4000-8000-000000000001";
        record.injectedText = "x";
        record.observedText = "y";
        record.pairs = std::move(pairs);
        return record;
    }
    /// Appends and learns as the detector does.
    void observe(const CorrectionRecord& record, int times = 1) {
        for (int i = 0; i < times; ++i) service->recordStore().append(record);
        service->autoLearnDictionaryEntries(record);
    }
    std::vector<PersonalDictionaryEntry> entries() { return dictionary->snapshot().entries; }
};

TEST_F(Learning, ThresholdIsClampedAndOneRecordCanBeEnough) {
    struct Case {
        int64_t provided;
        int observationsNeeded;
    };
    // The provided threshold is held between 2 and 8: 0 and 1 act as 2, 3 stays 3, and 20 acts as
    // 8. Before the needed count is reached, the dictionary stays empty.
    for (Case c : {Case{0, 2}, Case{1, 2}, Case{3, 3}, Case{20, 8}}) {
        InMemoryUserDefaults fresh;
        auto store = std::make_shared<CustomVocabularyStore>(fresh, CustomVocabularyStore::defaultKey);
        threshold = c.provided;
        auto learner = std::make_shared<Service>(store, fresh, 5, [this] { return threshold; });
        auto& records = learner->recordStore();
        CorrectionRecord r = recordOf({{"Kubernetis", "Kubernetes", 1}});
        for (int i = 1; i <= c.observationsNeeded; ++i) {
            records.append(r);
            learner->autoLearnDictionaryEntries(r);
            EXPECT_EQ(store->snapshot().entries.size(), i == c.observationsNeeded ? 1u : 0u)
                << "threshold " << c.provided << " after " << i;
        }
    }
    // Restores the value the fixture's service reads each time it asks.
    threshold = 3;
    // One record is enough because its pair already counts 3; the entry is stored with a lowercase
    // original, as an enabled whole-word custom entry.
    observe(recordOf({{"Teh", "the", 3}}));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].original, "teh");
    EXPECT_EQ(entries()[0].replacement, "the");
    EXPECT_EQ(entries()[0].matchType, PersonalDictionaryMatchType::wholeWord);
    EXPECT_TRUE(entries()[0].isEnabled);
    EXPECT_EQ(entries()[0].category, PersonalDictionaryCategory::custom);
}

TEST_F(Learning, ExistingEntriesAreKeptOrReplaced) {
    dictionary->upsertEntry({"00000000-0000-4000-8000-00000000000A", "api", "API", PersonalDictionaryCategory::custom,
                             false, PersonalDictionaryMatchType::wholeWord});
    dictionary->upsertEntry({"00000000-0000-4000-8000-00000000000B", "parys", "Parry",
                             PersonalDictionaryCategory::custom, true, PersonalDictionaryMatchType::wholeWord});
    ScopedLogCapture log;
    // Neither api pair adds or changes an entry, so the disabled api→API entry stays as it was.
    // Parys→Paris replaces parys→Parry under a new id, with the category inferred from Paris.
    // 2024→2025 is new. Only these last two are logged.
    observe(recordOf({{"api", "api", 5}, {"Api", "API", 3}, {"Parys", "Paris", 3}, {"2024", "2025", 3}}));
    auto all = entries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].isEnabled);  // the disabled entry stays as the user left it
    EXPECT_EQ(all[1].original, "parys");
    EXPECT_EQ(all[1].replacement, "Paris");
    EXPECT_EQ(all[1].category, PersonalDictionaryCategory::names);
    EXPECT_NE(all[1].id, "00000000-0000-4000-8000-00000000000B");
    EXPECT_EQ(all[2].original, "2024");
    EXPECT_EQ(all[2].category, PersonalDictionaryCategory::technicalTerms);
    std::string text = log.text();
    size_t lines = 0;
    // Counts occurrences by searching again one past each hit.
    for (size_t at = text.find("Auto-learned"); at != std::string::npos; at = text.find("Auto-learned", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << text;
}

TEST_F(Learning, TheLogLineShowsWordsOnlyWithDebugLogging) {
    for (bool debug : {false, true}) {
        InMemoryUserDefaults fresh;
        auto store = std::make_shared<CustomVocabularyStore>(fresh, CustomVocabularyStore::defaultKey);
        auto learner = std::make_shared<Service>(store, fresh, 5, [] { return 2; });
        // Debug logging is process-wide, so it is switched off again before the checks, leaving
        // later tests unaffected.
        Log::setDebugEnabled(debug);
        ScopedLogCapture log;
        // A threshold of 2 and a pair counted 2 make one append enough to learn.
        auto r = recordOf({{"meat", "meet", 2}});
        learner->recordStore().append(r);
        learner->autoLearnDictionaryEntries(r);
        Log::setDebugEnabled(false);
        EXPECT_TRUE(log.contains("[Dictionary] Auto-learned correction '")) << log.text();
        EXPECT_TRUE(log.contains("after 2 observations")) << log.text();
        EXPECT_EQ(log.contains("'meat' -> 'meet'"), debug) << log.text();
    }
}

TEST_F(Learning, WithoutADictionaryNothingIsLearnedAndTheThresholdIsNotAsked) {
    // With no dictionary the service returns before asking for the threshold; building the
    // fixture's service did not call the provider either, so the count stays 0.
    auto withoutStore = make(nullptr);
    withoutStore->autoLearnDictionaryEntries(recordOf({{"meat", "meet", 9}}));
    EXPECT_EQ(providerCalls, 0);
}

TEST_F(Learning, ADeletedEntryIsLearnedAgain) {
    observe(recordOf({{"meat", "meet", 3}}));
    ASSERT_EQ(entries().size(), 1u);
    dictionary->removeEntry(entries()[0].id);
    // The store still holds the first record, so one more observation makes 4 against the
    // threshold of 3, and the removed entry is learned again.
    observe(recordOf({{"meat", "meet", 1}}));
    EXPECT_EQ(entries().size(), 1u);
}

}  // namespace
}  // namespace sorvano
