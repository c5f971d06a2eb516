/*
 * Converts the personal dictionary between its JSON document and CustomVocabularySnapshot, and
 * derives the older-form views from the entry list. All reading goes through readDocument. A
 * document with an "entries" list is read entry by entry. Otherwise the older members
 * "corrections", "alwaysCapitalize" and "substringCorrections" become fresh enabled entries.
 * Either way a snapshot constructor normalises the list. readVocabularyDocument keeps what it can
 * and lists the problems, while decodeVocabularyDocument and from_json throw on the first one.
 * Writing emits the entries together with the three views computed from the enabled entries, so
 * one document carries both forms.
 */
#include "PostProcessing/PersonalDictionary.hpp"

#include <set>

#include <unicode/uchar.h>

#include "PostProcessing/EnumNames.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "PostProcessing/TextMatching.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Identifiers.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;

// Each row pairs a category with the raw text stored in documents and the label shown to people.
// rawValue, displayName and the from-raw lookups below all read this table, so a new category
// needs a row here and the count 3 raised here and in allPersonalDictionaryCategories.
constexpr EnumNames<PersonalDictionaryCategory, 3> kCategories{{{
    {PersonalDictionaryCategory::names, "names", "Names"},
    {PersonalDictionaryCategory::technicalTerms, "technicalTerms", "Technical"},
    {PersonalDictionaryCategory::custom, "custom", "Custom"},
}}};

// The raw match-type text is also the prefix of the deduplication key in normalizedEntries, so
// whole-word and substring entries with the same original never replace each other.
constexpr EnumNames<PersonalDictionaryMatchType, 2> kMatchTypes{{{
    {PersonalDictionaryMatchType::wholeWord, "wholeWord", "Whole Word"},
    {PersonalDictionaryMatchType::substring, "substring", "Substring"},
}}};

// Every member is required. readDocument catches JsonReadError around each call, so a missing or
// mistyped member skips only this entry and names it. The id is kept as stored, and
// normalizedEntries later reissues one that repeats.
PersonalDictionaryEntry readEntry(const json& object) {
    PersonalDictionaryEntry entry;
    entry.id = requiredUUID(object, "id");
    entry.original = requiredString(object, "original");
    entry.replacement = requiredString(object, "replacement");
    entry.category = requiredEnum(object, "category", kCategories);
    entry.isEnabled = requiredBool(object, "isEnabled");
    entry.matchType = requiredEnum(object, "matchType", kMatchTypes);
    return entry;
}

/// Reads an older-form map member; pairs whose replacement is not a text are skipped and listed.
CorrectionMap readCorrectionMap(const json& document, const char* key, std::vector<std::string>& problems) {
    CorrectionMap map;
    // An absent member gives an empty map with no problem. A member of the wrong type gives one
    // problem and an empty map.
    const json* member = jsonMember(document, key);
    if (!member) return map;
    if (!member->is_object()) {
        problems.push_back(std::string("\"") + key + "\" is not an object");
        return map;
    }
    // Keys are taken as they stand; trimming, dropping empties and case-insensitive deduplication
    // happen later in normalizedEntries.
    for (auto it = member->begin(); it != member->end(); ++it) {
        if (it->is_string()) {
            map[it.key()] = it->get<std::string>();
        } else {
            problems.push_back(std::string(key) + ": a replacement is not a text");
        }
    }
    return map;
}

std::vector<std::string> readTextList(const json& document, const char* key, std::vector<std::string>& problems) {
    std::vector<std::string> texts;
    // Same pattern as readCorrectionMap, for a list. A non-text element is skipped with its index,
    // e.g. "alwaysCapitalize[2] is not a text", and the remaining elements are still read.
    const json* member = jsonMember(document, key);
    if (!member) return texts;
    if (!member->is_array()) {
        problems.push_back(std::string("\"") + key + "\" is not a list");
        return texts;
    }
    for (size_t i = 0; i < member->size(); ++i) {
        if ((*member)[i].is_string()) {
            texts.push_back((*member)[i].get<std::string>());
        } else {
            problems.push_back(std::string(key) + "[" + std::to_string(i) + "] is not a text");
        }
    }
    return texts;
}

// Never throws for content problems. It always returns a reading, and problems accumulate in
// order, so callers can either keep the partial snapshot or reject the first problem.
VocabularyDocumentReading readDocument(const json& document) {
    VocabularyDocumentReading reading;
    if (!document.is_object()) {
        reading.problems.push_back("the document is not a JSON object");
        return reading;
    }
    // An object with none of the dictionary's members is some other document, not an empty dictionary.
    if (!jsonMember(document, "entries") && !jsonMember(document, "corrections") &&
        !jsonMember(document, "alwaysCapitalize") && !jsonMember(document, "substringCorrections")) {
        reading.problems.push_back("the document is not a personal dictionary (it has none of its members)");
        return reading;
    }
    // When "entries" exists the older members are ignored even if present. to_json writes both
    // forms, and only the list keeps disabled entries, categories and ids.
    if (const json* entries = jsonMember(document, "entries")) {
        if (!entries->is_array()) {
            reading.problems.push_back("\"entries\" is not a list");
            // A non-list "entries" ends reading with an empty snapshot rather than falling back to
            // the older members.
            return reading;
        }
        std::vector<PersonalDictionaryEntry> read;
        for (size_t i = 0; i < entries->size(); ++i) {
            try {
                read.push_back(readEntry((*entries)[i]));
            } catch (const JsonReadError& error) {
                reading.problems.push_back("entries[" + std::to_string(i) + "]: " + error.what());
            }
        }
        // The constructor normalises the entries that were read, so trimming, deduplication and id
        // reissue also apply to imported files.
        reading.snapshot = CustomVocabularySnapshot(read);
        return reading;
    }
    // All three older members are read even if one fails, so every problem is reported together.
    auto corrections = readCorrectionMap(document, "corrections", reading.problems);
    auto alwaysCapitalize = readTextList(document, "alwaysCapitalize", reading.problems);
    auto substringCorrections = readCorrectionMap(document, "substringCorrections", reading.problems);
    reading.snapshot = CustomVocabularySnapshot(corrections, alwaysCapitalize, substringCorrections);
    return reading;
}

PersonalDictionaryEntry newEnabledEntry(const std::string& original, const std::string& replacement,
                                        PersonalDictionaryCategory category, PersonalDictionaryMatchType matchType) {
    // Each older-form pair gets a fresh id from makeUUID. The braces follow the member order of
    // PersonalDictionaryEntry: id, original, replacement, category, isEnabled, matchType.
    return PersonalDictionaryEntry{makeUUID(), original, replacement, category, true, matchType};
}

}  // namespace

std::string_view rawValue(PersonalDictionaryCategory category) { return kCategories.raw(category); }
std::string_view displayName(PersonalDictionaryCategory category) { return kCategories.display(category); }
std::optional<PersonalDictionaryCategory> personalDictionaryCategoryFromRawValue(std::string_view raw) {
    return kCategories.fromRaw(raw);
}
const std::array<PersonalDictionaryCategory, 3>& allPersonalDictionaryCategories() {
    // Built on the first call. The returned reference stays valid for the rest of the program.
    static const auto all = kCategories.all();
    return all;
}

std::string_view rawValue(PersonalDictionaryMatchType matchType) { return kMatchTypes.raw(matchType); }
std::string_view displayName(PersonalDictionaryMatchType matchType) { return kMatchTypes.display(matchType); }
std::optional<PersonalDictionaryMatchType> personalDictionaryMatchTypeFromRawValue(std::string_view raw) {
    return kMatchTypes.fromRaw(raw);
}
const std::array<PersonalDictionaryMatchType, 2>& allPersonalDictionaryMatchTypes() {
    static const auto all = kMatchTypes.all();
    return all;
}

CustomVocabularySnapshot::CustomVocabularySnapshot(const std::vector<PersonalDictionaryEntry>& entries)
    : entries(normalizedEntries(entries)) {}

// The order of the three loops matters: normalizedEntries keeps the last entry per match type and
// lower-cased original. For corrections {"swift": "Swift"} plus alwaysCapitalize ["Swift"], both
// keys are "wholeWord|swift", and the always-capitalise entry ("Swift" to "Swift", names) replaces
// the correction.
CustomVocabularySnapshot::CustomVocabularySnapshot(const CorrectionMap& corrections,
                                                   const std::vector<std::string>& alwaysCapitalize,
                                                   const CorrectionMap& substringCorrections) {
    using enum PersonalDictionaryMatchType;
    std::vector<PersonalDictionaryEntry> list;
    for (const auto& [original, replacement] : corrections) {
        // The category is guessed from the replacement, e.g. "API" becomes technicalTerms. A
        // CorrectionMap is a std::map, so pairs arrive in sorted key order.
        list.push_back(newEnabledEntry(original, replacement, inferredCategory(replacement), wholeWord));
    }
    for (const auto& word : alwaysCapitalize) {
        // Each word becomes its own original and replacement, which is what makes
        // isAlwaysCapitalizeEntry recognise it later. Words that trim to nothing are skipped, and
        // the category is always names.
        std::string trimmed = trimmedText(word);
        if (!trimmed.empty()) list.push_back(newEnabledEntry(trimmed, trimmed, PersonalDictionaryCategory::names, wholeWord));
    }
    for (const auto& [original, replacement] : substringCorrections) {
        list.push_back(newEnabledEntry(original, replacement, inferredCategory(replacement), substring));
    }
    entries = normalizedEntries(list);
}

// Always-capitalise entries are left out here because alwaysCapitalize() reports them. Disabled
// entries are left out of every view.
CorrectionMap CustomVocabularySnapshot::corrections() const {
    CorrectionMap map;
    for (const auto& entry : entries) {
        if (entry.isEnabled && entry.matchType == PersonalDictionaryMatchType::wholeWord &&
            !isAlwaysCapitalizeEntry(entry)) {
            map[entry.original] = entry.replacement;
        }
    }
    return map;
}

std::vector<std::string> CustomVocabularySnapshot::alwaysCapitalize() const {
    std::vector<std::string> words;
    for (const auto& entry : entries) {
        // The replacement is pushed, and for these entries it equals the original. The list
        // follows entry order.
        if (entry.isEnabled && isAlwaysCapitalizeEntry(entry)) words.push_back(entry.replacement);
    }
    return words;
}

CorrectionMap CustomVocabularySnapshot::substringCorrections() const {
    CorrectionMap map;
    for (const auto& entry : entries) {
        // No always-capitalise exclusion here: a substring entry whose original equals its
        // replacement still appears in this map.
        if (entry.isEnabled && entry.matchType == PersonalDictionaryMatchType::substring) {
            map[entry.original] = entry.replacement;
        }
    }
    return map;
}

std::vector<PersonalDictionaryEntry> CustomVocabularySnapshot::normalizedEntries(
    const std::vector<PersonalDictionaryEntry>& entries) {
    std::vector<PersonalDictionaryEntry> result;
    std::map<std::string, size_t> positionByKey;
    // Example: whole-word "Kubernetes" then "kubernetes " trims to "kubernetes", with key
    // "wholeWord|kubernetes" for both, so the second overwrites the first at the first's index.
    for (const auto& entry : entries) {
        PersonalDictionaryEntry trimmed = entry;
        trimmed.original = trimmedText(entry.original);
        trimmed.replacement = trimmedText(entry.replacement);
        // Entries left empty are dropped before a key is made, so they never reserve a position.
        if (trimmed.original.empty() || trimmed.replacement.empty()) continue;
        std::string key = std::string(rawValue(trimmed.matchType)) + "|" + lowercasedText(trimmed.original);
        // try_emplace records the index the entry would take. On a repeat the stored index is
        // overwritten in place, which keeps the list order stable.
        auto [it, inserted] = positionByKey.try_emplace(key, result.size());
        if (inserted) {
            result.push_back(std::move(trimmed));
        } else {
            result[it->second] = std::move(trimmed);
        }
    }
    // Lists, switches and deletions act on one entry by its id: an id that is already taken (two
    // entries of an imported file, say) is given to the first of them only.
    std::set<std::string> ids;
    // Run after deduplication so only surviving entries compete for ids. Comparison is
    // case-insensitive through asciiLowercase.
    for (auto& entry : result) {
        if (!ids.insert(asciiLowercase(entry.id)).second) {
            entry.id = makeUUID();
            // The new id is added to the set so later entries are checked against it too.
            ids.insert(asciiLowercase(entry.id));
        }
    }
    return result;
}

PersonalDictionaryCategory CustomVocabularySnapshot::inferredCategory(std::string_view replacement) {
    // Examples: "API" has length 3 and is unchanged by upper-casing, so it is technicalTerms. "42"
    // is also unchanged, so it is technicalTerms. "A" fails the length test and falls through to
    // names. "iPhone" starts lower-case, so it is custom.
    if (characterLength(replacement) > 1 && uppercasedText(replacement) == replacement) {
        return PersonalDictionaryCategory::technicalTerms;
    }
    if (!replacement.empty()) {
        // char32At(0) reads the whole first code point, so an upper-case letter outside the Basic
        // Multilingual Plane is still detected.
        icu::UnicodeString u = toUnicode(replacement);
        if (u.length() > 0 && u_hasBinaryProperty(u.char32At(0), UCHAR_UPPERCASE)) return PersonalDictionaryCategory::names;
    }
    return PersonalDictionaryCategory::custom;
}

bool CustomVocabularySnapshot::isAlwaysCapitalizeEntry(const PersonalDictionaryEntry& entry) {
    // Case-sensitive: "swift" to "Swift" is an ordinary correction, while "Swift" to "Swift" is an
    // always-capitalise entry.
    return entry.matchType == PersonalDictionaryMatchType::wholeWord && !entry.original.empty() &&
           entry.original == entry.replacement;
}

PersonalDictionaryDocumentError PersonalDictionaryDocumentError::decodingFailed(const std::string& detail) {
    // The detail from the JSON layer is wrapped into a full sentence for display.
    return PersonalDictionaryDocumentError("PersonalDictionaryDocumentError", "decodingFailed",
                                           "The personal dictionary could not be read: " + detail + ".");
}

PersonalDictionaryDocumentError PersonalDictionaryDocumentError::encodingFailed(const std::string& detail) {
    return PersonalDictionaryDocumentError("PersonalDictionaryDocumentError", "encodingFailed",
                                           "The personal dictionary could not be written: " + detail + ".");
}

PersonalDictionaryDocumentError PersonalDictionaryDocumentError::noRoom(const std::string& reason) {
    // The store's sentence is passed through unchanged as the message.
    return PersonalDictionaryDocumentError("PersonalDictionaryDocumentError", "noRoom", reason);
}

VocabularyDocumentReading readVocabularyDocument(const Bytes& bytes) {
    try {
        // A parse failure becomes a reading with an empty snapshot and one problem, so this path
        // reports failures instead of throwing JsonReadError.
        return readDocument(parseJsonDocument(bytes));
    } catch (const JsonReadError& error) {
        return VocabularyDocumentReading{{}, {error.what()}};
    }
}

// The strict path: a parse failure and any skipped element both become decodingFailed, so a partly
// readable document is rejected as a whole.
CustomVocabularySnapshot decodeVocabularyDocument(const Bytes& bytes) {
    json document;
    try {
        document = parseJsonDocument(bytes);
    } catch (const JsonReadError& error) {
        throw PersonalDictionaryDocumentError::decodingFailed(error.what());
    }
    CustomVocabularySnapshot snapshot;
    from_json(document, snapshot);
    return snapshot;
}

Bytes encodeVocabularyDocument(const CustomVocabularySnapshot& snapshot) {
    try {
        // JsonReadError from serialisation is reported as encodingFailed.
        return serializeJsonDocument(json(snapshot));
    } catch (const JsonReadError& error) {
        throw PersonalDictionaryDocumentError::encodingFailed(error.what());
    }
}

void to_json(json& out, const PersonalDictionaryEntry& entry) {
    // The keys match those readEntry requires, so every written entry reads back.
    out = json{{"id", entry.id},
               {"original", entry.original},
               {"replacement", entry.replacement},
               {"category", rawValue(entry.category)},
               {"isEnabled", entry.isEnabled},
               {"matchType", rawValue(entry.matchType)}};
}

void to_json(json& out, const CustomVocabularySnapshot& snapshot) {
    // The three views are recomputed from the enabled entries on every write. On reading,
    // "entries" takes precedence.
    out = json{{"entries", snapshot.entries},
               {"corrections", snapshot.corrections()},
               {"alwaysCapitalize", snapshot.alwaysCapitalize()},
               {"substringCorrections", snapshot.substringCorrections()}};
}

void from_json(const json& document, CustomVocabularySnapshot& snapshot) {
    VocabularyDocumentReading reading = readDocument(document);
    // Only the first problem is named, even when several were collected.
    if (!reading.problems.empty()) throw PersonalDictionaryDocumentError::decodingFailed(reading.problems.front());
    snapshot = std::move(reading.snapshot);
}

}  // namespace sorvano
