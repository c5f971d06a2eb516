/*
 * Checks the correction record store over in-memory settings: how records are encoded as one JSON
 * array under a key, how unreadable or partly bad documents load and are backed up, the cap on
 * kept records, and how countForPair adds up pair counts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Corrections/CorrectionRecordStore.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
constexpr const char* kKey = "sorvano.corrections.records";

// The record's texts carry its id; capturedAt sits 800000000.25 past kReferenceDateOffset, and
// without an app both app fields are empty.
CorrectionRecord record(const std::string& id, std::vector<CorrectionPair> pairs,
                        std::optional<std::string> app = std::string("org.kde.kate")) {
    CorrectionRecord r;
    r.id = id;
    r.capturedAt = kReferenceDateOffset + 800'000'000.25;
    r.appBundleIdentifier = app;
    r.appName = app ? std::optional<std::string>("Kate") : std::nullopt;
    r.injectedText = "inserted " + id;
    r.observedText = "observed " + id;
    r.pairs = std::move(pairs);
    return r;
}

// The 36 characters plus the terminating zero fill the 37-byte buffer; %012d pads n to the twelve
// digits of the last group.
std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A key that is not set yields a null json, whose size is 0.
json stored(const InMemoryUserDefaults& defaults, const std::string& key = kKey) {
    auto bytes = defaults.dataValue(key);
    return bytes ? json::parse(toString(*bytes)) : json();
}

TEST(CorrectionRecordStore, FreshStoreCountsNothingAndWritesNothing) {
    InMemoryUserDefaults defaults;
    CorrectionRecordStore store(defaults, kKey);
    EXPECT_TRUE(store.records().empty());
    EXPECT_EQ(store.countForPair("teh", "the"), 0);
    // Constructing and reading an empty store writes nothing.
    EXPECT_FALSE(defaults.contains(kKey));
}

TEST(CorrectionRecordStore, StoredFormRoundTrips) {
    InMemoryUserDefaults defaults;
    {
        CorrectionRecordStore store(defaults, kKey);
        store.append(record(uuid(1), {{"meat", "meet", 1}}));
        store.append(record(uuid(2), {{"cafe", "caf\u00e9", 2}}, std::nullopt));
    }
    json document = stored(defaults);
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 2u);
    EXPECT_TRUE(document[0]["capturedAt"].is_number());
    // The stored date is relative to kReferenceDateOffset, so only the 800000000.25 added in
    // record appears.
    EXPECT_DOUBLE_EQ(document[0]["capturedAt"].get<double>(), 800'000'000.25);
    EXPECT_EQ(document[0]["id"], uuid(1));
    EXPECT_EQ(document[0]["appBundleIdentifier"], "org.kde.kate");
    // An absent app leaves both keys out rather than writing null.
    EXPECT_FALSE(document[1].contains("appBundleIdentifier"));
    EXPECT_FALSE(document[1].contains("appName"));
    EXPECT_EQ(document[1]["pairs"], json::parse(R"([{"original":"cafe","corrected":"café","count":2}])"));

    CorrectionRecordStore reread(defaults, kKey);
    auto records = reread.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], record(uuid(1), {{"meat", "meet", 1}}));
    EXPECT_EQ(records[1], record(uuid(2), {{"cafe", "caf\u00e9", 2}}, std::nullopt));
}

TEST(CorrectionRecordStore, ABadRecordIsSkippedAndKeptAside) {
    InMemoryUserDefaults defaults;
    json good = correctionRecordJson(record(uuid(1), {{"meat", "meet", 1}}));
    // Only good and nullApp load. A null appName reads as absent and an unknown key is ignored,
    // while a pair without count, or a date given as a string, makes its whole record skipped.
    json nullApp = good;
    nullApp["appName"] = nullptr;
    nullApp["extra"] = "ignored";
    json missingCount = good;
    missingCount["pairs"][0].erase("count");
    json stringDate = good;
    stringDate["capturedAt"] = "2026-12-12T10:00:00Z";
    std::string original = json::array({good, missingCount, stringDate, nullApp}).dump();
    defaults.set(kKey, toBytes(original));

    CorrectionRecordStore store(defaults, kKey);
    ASSERT_EQ(store.records().size(), 2u);
    EXPECT_FALSE(store.records()[1].appName);
    EXPECT_EQ(store.countForPair("meat", "meet"), 2);
    // Loading alone makes no backup; the first write after a skipped record keeps the original
    // bytes under the key plus .backup before replacing them.
    EXPECT_FALSE(defaults.contains(std::string(kKey) + ".backup"));

    store.append(record(uuid(2), {{"teh", "the", 1}}));
    EXPECT_EQ(stored(defaults).size(), 3u);
    auto backup = defaults.dataValue(std::string(kKey) + ".backup");
    ASSERT_TRUE(backup);
    EXPECT_EQ(toString(*backup), original);
}

TEST(CorrectionRecordStore, UnreadableDocumentsStartEmpty) {
    // Text that is not JSON, an object and a bare number all load as no records, and the first
    // append replaces them after backing them up.
    for (const char* bytes : {"not json", "{\"a\": 1}", "42"}) {
        InMemoryUserDefaults defaults;
        defaults.set(kKey, toBytes(bytes));
        CorrectionRecordStore store(defaults, kKey);
        EXPECT_TRUE(store.records().empty()) << bytes;
        store.append(record(uuid(1), {{"meat", "meet", 1}}));
        EXPECT_EQ(stored(defaults).size(), 1u) << bytes;
        EXPECT_EQ(toString(*defaults.dataValue(std::string(kKey) + ".backup")), bytes);
    }
}

TEST(CorrectionRecordStore, KeepsTheNewest800InOrder) {
    InMemoryUserDefaults defaults;
    json full = json::array();
    for (int i = 1; i <= 800; ++i) full.push_back(correctionRecordJson(record(uuid(i), {{"meat", "meet", 1}})));
    defaults.set(kKey, toBytes(full.dump()));
    CorrectionRecordStore store(defaults, kKey);
    ASSERT_EQ(store.records().size(), 800u);
    // At the cap of 800 the oldest record goes, so the document runs from uuid 2 to uuid 801.
    store.append(record(uuid(801), {{"meat", "meet", 1}}));
    json document = stored(defaults);
    ASSERT_EQ(document.size(), 800u);
    EXPECT_EQ(document.front()["id"], uuid(2));
    EXPECT_EQ(document.back()["id"], uuid(801));
    EXPECT_EQ(store.countForPair("meat", "meet"), 800);
}

// A record whose text is no UTF-8 cannot be stored; it counts in memory, and the records after it are
// stored as before.
TEST(CorrectionRecordStore, ARecordThatCannotBeEncodedKeepsNoOtherFromBeingStored) {
    InMemoryUserDefaults defaults;
    CorrectionRecordStore store(defaults, kKey);
    store.append(record(uuid(1), {{"meat", "meet", 1}}));
    CorrectionRecord broken = record(uuid(2), {{"meat", "meet", 1}});
    broken.observedText = "observed \xC3";
    store.append(broken);
    store.append(record(uuid(3), {{"meat", "meet", 1}}));
    // All three count in memory, though only uuid 1 and uuid 3 reach the document.
    EXPECT_EQ(store.countForPair("meat", "meet"), 3);
    json document = stored(defaults);
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0]["id"], uuid(1));
    EXPECT_EQ(document[1]["id"], uuid(3));
}

TEST(CorrectionRecordStore, CountsIgnoreCaseAndRepeatCopies) {
    InMemoryUserDefaults defaults;
    CorrectionRecordStore store(defaults, kKey);
    // countForPair folds case on both sides, matches composed and decomposed accents, and sums
    // each matching pair's count over every copy. Teh→the counts 2 per copy, so 6 after three
    // appends, and the reversed the→teh finds nothing. Copies that share an id are all stored.
    CorrectionRecord r = record(uuid(1), {{"Teh", "the", 2}, {"teh", "thee", 1}, {"Cafe\u0301", "CAF\u00c9S", 1}});
    for (int i = 0; i < 3; ++i) store.append(r);
    EXPECT_EQ(store.countForPair("teh", "The"), 6);
    EXPECT_EQ(store.countForPair("TEH", "thee"), 3);
    EXPECT_EQ(store.countForPair("caf\u00e9", "caf\u00e9s"), 3);
    EXPECT_EQ(store.countForPair("the", "teh"), 0);
    EXPECT_EQ(stored(defaults).size(), 3u);
}

}  // namespace
}  // namespace sorvano
