#include "PostProcessing/CustomVocabularyStore.hpp"

#include <algorithm>
#include <cstdio>

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "PostProcessing/TextMatching.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

struct CustomVocabularyStore::CompiledSearch {
    /// The search after full case folding: a text whose folded form does not contain it cannot match.
    icu::UnicodeString foldedSearch;
    /// Compiled only once a text contains the search: most originals never occur in a given burst.
    std::shared_ptr<const icu::RegexPattern> pattern;
};

namespace {

using Entry = PersonalDictionaryEntry;
using MatchType = PersonalDictionaryMatchType;

/// The text as a pattern that matches it literally. Every character that is not a letter or digit is
/// written as a code-point escape, so no sequence of the original (a "\E" included) can end the
/// literal or mean anything to the pattern language.
icu::UnicodeString literalPattern(const icu::UnicodeString& text) {
    icu::UnicodeString pattern;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        if (u_isalnum(c)) {
            pattern.append(c);
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\x{%X}", static_cast<unsigned>(c));
            pattern.append(icu::UnicodeString(escape, -1, US_INV));
        }
    }
    return pattern;
}

/// The replacement as a template that inserts it literally ("$" and "\" lose their template meaning).
icu::UnicodeString literalReplacement(const std::string& replacement) {
    icu::UnicodeString source = toUnicode(replacement);
    icu::UnicodeString escaped;
    for (int32_t i = 0; i < source.length(); ++i) {
        char16_t c = source.charAt(i);
        if (c == u'$' || c == u'\\') escaped.append(u'\\');
        escaped.append(c);
    }
    return escaped;
}

constexpr int64_t kMaxGrowthFactor = 4;
constexpr int64_t kMaxGrowthAllowance = 4000;

/// Like RegexMatcher::replaceAll, but stops with U_BUFFER_OVERFLOW_ERROR as soon as the result would
/// pass `limit` code units, so one entry never builds a text larger than that.
icu::UnicodeString replaceAllWithin(icu::RegexMatcher& matcher, const icu::UnicodeString& replacement, int64_t limit,
                                    UErrorCode& status) {
    icu::UnicodeString result;
    matcher.reset();
    while (matcher.find()) {
        matcher.appendReplacement(result, replacement, status);
        if (U_FAILURE(status)) return result;
        if (result.length() > limit) {
            status = U_BUFFER_OVERFLOW_ERROR;
            return result;
        }
    }
    matcher.appendTail(result);
    if (result.length() > limit) status = U_BUFFER_OVERFLOW_ERROR;
    return result;
}

bool sameId(const std::string& a, const std::string& b) { return a.size() == b.size() && equalsIgnoringCase(a, b); }

std::string trimmed(const std::string& text) { return trimmedText(text); }

/// Stable, longest original first.
std::vector<const Entry*> longestFirst(const std::vector<Entry>& entries, std::optional<MatchType> matchType) {
    std::vector<std::pair<size_t, const Entry*>> sized;
    for (const auto& entry : entries) {
        if (!matchType || entry.matchType == *matchType) sized.emplace_back(characterLength(entry.original), &entry);
    }
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Entry*> ordered;
    ordered.reserve(sized.size());
    for (const auto& [length, entry] : sized) ordered.push_back(entry);
    return ordered;
}

/// Entries keyed by match type and lower-cased original (untrimmed); a later one replaces an earlier one.
std::vector<Entry> merge(const std::vector<Entry>& base, const CustomVocabularySnapshot* overrides) {
    if (!overrides) return base;
    std::vector<Entry> result;
    std::map<std::string, size_t> positionByKey;
    auto add = [&](const Entry& entry) {
        std::string key = std::string(rawValue(entry.matchType)) + "|" + lowercasedText(entry.original);
        auto [it, inserted] = positionByKey.try_emplace(key, result.size());
        if (inserted) {
            result.push_back(entry);
        } else {
            result[it->second] = entry;
        }
    };
    for (const auto& entry : base) add(entry);
    for (const auto& entry : overrides->entries) add(entry);
    return result;
}

}  // namespace

CustomVocabularyStore::CustomVocabularyStore(UserDefaults& userDefaults, std::string key)
    : document_(userDefaults, std::move(key), kPersonalDictionaryShare) {
    std::lock_guard guard(document_.lock());
    loadLocked();
}

CustomVocabularyStore::~CustomVocabularyStore() = default;

void CustomVocabularyStore::loadLocked() {
    snapshotCache_ = CustomVocabularySnapshot();
    wholeWordPatterns_.clear();
    substringPatterns_.clear();
    auto bytes = document_.read();
    if (!bytes) return;
    VocabularyDocumentReading reading = readVocabularyDocument(*bytes);
    if (!reading.problems.empty()) document_.markSeenBytesIncomplete("PersonalDictionary", reading.problems);
    snapshotCache_ = std::move(reading.snapshot);
}

template <class Change>
std::optional<std::string> CustomVocabularyStore::change(Change&& change) {
    // Held from reading to storing, so that two changes at the same time cannot lose one another.
    std::lock_guard guard(document_.lock());
    // Another store object over this key may have rewritten it: start from what is stored now.
    if (document_.changedSinceSeen()) loadLocked();
    std::vector<Entry> entries = snapshotCache_.entries;
    if (!change(entries)) return std::nullopt;
    // The load normalises what it reads; so must every change, or a list would show entries that
    // the next launch drops or merges.
    CustomVocabularySnapshot changed;
    changed.entries = CustomVocabularySnapshot::normalizedEntries(entries);
    std::optional<Bytes> bytes;
    try {
        bytes = encodeVocabularyDocument(changed);
    } catch (const PersonalDictionaryDocumentError&) {
        // The change stays in memory; there is no one to tell.
    }
    // Dropping entries to make room would lose the user's own words: the change is refused instead.
    if (bytes) {
        if (auto noRoom = document_.whyTooLarge(*bytes, "The personal dictionary is full: it may fill")) return noRoom;
    }
    snapshotCache_ = std::move(changed);
    wholeWordPatterns_.clear();
    substringPatterns_.clear();
    if (bytes) document_.write(*bytes);
    return std::nullopt;
}

CustomVocabularySnapshot CustomVocabularyStore::snapshot() const {
    std::lock_guard guard(document_.lock());
    return snapshotCache_;
}

std::vector<PersonalDictionaryEntry> CustomVocabularyStore::allEntries() const {
    std::vector<Entry> entries = snapshot().entries;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        std::string_view categoryA = rawValue(a.category);
        std::string_view categoryB = rawValue(b.category);
        if (categoryA != categoryB) return categoryA < categoryB;
        return localizedCaseInsensitiveCompare(a.original, b.original) < 0;
    });
    return entries;
}

std::optional<std::string> CustomVocabularyStore::setSnapshot(const CustomVocabularySnapshot& snapshot) {
    return change([&](std::vector<Entry>& entries) {
        entries = snapshot.entries;
        for (auto& entry : entries) entry.id = canonicalIdentifier(entry.id);
        return true;
    });
}

std::optional<std::string> CustomVocabularyStore::upsertEntry(const PersonalDictionaryEntry& entry) {
    Entry given = entry;
    given.id = canonicalIdentifier(entry.id);
    given.original = trimmed(entry.original);
    given.replacement = trimmed(entry.replacement);
    if (given.original.empty() || given.replacement.empty()) return std::nullopt;
    return change([&](std::vector<Entry>& entries) {
        const auto sameTerm = [&](const Entry& e) {
            return e.matchType == given.matchType && equalsIgnoringCase(e.original, given.original);
        };
        auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return sameId(e.id, given.id); });
        if (same == entries.end()) same = std::find_if(entries.begin(), entries.end(), sameTerm);
        if (same == entries.end()) {
            entries.push_back(given);
            return true;
        }
        *same = given;
        // An entry renamed onto another entry's term takes that entry's place rather than leaving
        // two entries for one term, of which the next launch would keep only the later.
        const size_t kept = size_t(same - entries.begin());
        for (size_t i = entries.size(); i-- > 0;) {
            if (i != kept && sameTerm(entries[i])) entries.erase(entries.begin() + std::ptrdiff_t(i));
        }
        return true;
    });
}

CustomVocabularyStore::SaveResult CustomVocabularyStore::saveEntry(const PersonalDictionaryEntry& entry) {
    Entry given = entry;
    given.id = canonicalIdentifier(entry.id);
    given.original = trimmed(entry.original);
    given.replacement = trimmed(entry.replacement);
    SaveResult result;
    if (given.original.empty() || given.replacement.empty()) return result;
    result.noRoom = change([&](std::vector<Entry>& entries) {
        for (const auto& other : entries) {
            if (!sameId(other.id, given.id) && other.matchType == given.matchType &&
                equalsIgnoringCase(other.original, given.original)) {
                result.conflicting = other;
                return false;
            }
        }
        auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return sameId(e.id, given.id); });
        if (same == entries.end()) {
            entries.push_back(given);
        } else {
            *same = given;
        }
        result.saved = given;
        return true;
    });
    if (result.noRoom) result.saved.reset();
    return result;
}

void CustomVocabularyStore::removeEntry(const std::string& id) {
    change([&](std::vector<Entry>& entries) {
        std::erase_if(entries, [&](const Entry& e) { return sameId(e.id, id); });
        return true;
    });
}

std::optional<std::string> CustomVocabularyStore::setEntryEnabled(const std::string& id, bool isEnabled) {
    return change([&](std::vector<Entry>& entries) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return sameId(e.id, id); });
        if (it == entries.end()) return false;
        it->isEnabled = isEnabled;
        return true;
    });
}

bool CustomVocabularyStore::containsEntry(const std::string& original, const std::optional<std::string>& replacement,
                                          PersonalDictionaryMatchType matchType) const {
    std::string search = trimmed(original);
    if (search.empty()) return false;
    for (const auto& entry : snapshot().entries) {
        if (entry.matchType != matchType || !equalsIgnoringCase(entry.original, search)) continue;
        if (!replacement || equalsIgnoringCase(entry.replacement, *replacement)) return true;
    }
    return false;
}

std::optional<std::string> CustomVocabularyStore::upsertCorrection(const std::string& from, const std::string& to,
                                                                   bool substring) {
    PersonalDictionaryCategory category = CustomVocabularySnapshot::inferredCategory(to);
    std::string original = trimmed(from);
    std::string replacement = trimmed(to);
    if (original.empty() || replacement.empty()) return std::nullopt;
    MatchType matchType = substring ? MatchType::substring : MatchType::wholeWord;
    return change([&](std::vector<Entry>& entries) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.matchType == matchType && equalsIgnoringCase(e.original, original);
        });
        if (it == entries.end()) {
            entries.push_back(Entry{makeUUID(), original, replacement, category, true, matchType});
        } else {
            it->replacement = replacement;
            it->category = category;
            it->isEnabled = true;
        }
        return true;
    });
}

void CustomVocabularyStore::removeCorrection(const std::string& original, bool substring) {
    MatchType matchType = substring ? MatchType::substring : MatchType::wholeWord;
    change([&](std::vector<Entry>& entries) {
        std::erase_if(entries, [&](const Entry& e) {
            return e.matchType == matchType && equalsIgnoringCase(e.original, original);
        });
        return true;
    });
}

std::optional<std::string> CustomVocabularyStore::setAlwaysCapitalize(const std::vector<std::string>& words) {
    return change([&](std::vector<Entry>& entries) {
        std::erase_if(entries, [](const Entry& e) { return CustomVocabularySnapshot::isAlwaysCapitalizeEntry(e); });
        for (const auto& word : words) {
            std::string text = trimmed(word);
            if (text.empty()) continue;
            entries.push_back(Entry{makeUUID(), text, text, PersonalDictionaryCategory::names, true, MatchType::wholeWord});
        }
        return true;
    });
}

std::vector<PersonalDictionaryEntry> CustomVocabularyStore::enabledEntries(
    const CustomVocabularySnapshot* profileOverrides) const {
    std::vector<Entry> entries = merge(snapshot().entries, profileOverrides);
    std::erase_if(entries, [](const Entry& e) { return !e.isEnabled; });
    return entries;
}

std::shared_ptr<const CustomVocabularyStore::CompiledSearch> CustomVocabularyStore::compiledSearch(
    const std::string& search, PersonalDictionaryMatchType matchType, bool compile) const {
    PatternCache& cache = matchType == MatchType::wholeWord ? wholeWordPatterns_ : substringPatterns_;
    std::string key = lowercasedText(search);
    std::shared_ptr<const CompiledSearch> cached;
    {
        std::lock_guard guard(document_.lock());
        auto it = cache.find(key);
        if (it != cache.end()) cached = it->second;
    }
    if (cached && (cached->pattern || !compile)) return cached;

    // Built without the lock; two threads may build the same search, and either result serves.
    icu::UnicodeString source = toUnicode(search);
    auto built = std::make_shared<CompiledSearch>();
    built->foldedSearch = cached ? cached->foldedSearch : icu::UnicodeString(source).foldCase();
    if (compile) {
        // Only the search ignores case: closing the letter and number classes over case would cost
        // milliseconds per pattern and change nothing.
        icu::UnicodeString pattern = icu::UnicodeString(u"(?i:") + literalPattern(source) + icu::UnicodeString(u")");
        if (matchType == MatchType::wholeWord) {
            pattern = icu::UnicodeString(u"(?<![\\p{L}\\p{N}_])") + pattern + icu::UnicodeString(u"(?![\\p{L}\\p{N}_])");
        }
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::shared_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, parseError, status));
        if (U_FAILURE(status) || !compiled) return nullptr;
        built->pattern = std::move(compiled);
    }
    std::lock_guard guard(document_.lock());
    cache[key] = built;
    return built;
}

std::string CustomVocabularyStore::apply(const std::string& text,
                                         const CustomVocabularySnapshot* profileOverrides) const {
    std::vector<Entry> entries = enabledEntries(profileOverrides);
    if (entries.empty()) return text;
    icu::UnicodeString working = toUnicode(text);
    icu::UnicodeString folded = working;
    folded.foldCase();
    // Entries apply in turn, each to what the earlier ones made, so entries that feed each other
    // ("a" -> "aa", then "aa" -> "aaaa", ...) could grow the text without end. Past this size the
    // remaining entries are left out.
    const int64_t growthLimit = int64_t(working.length()) * kMaxGrowthFactor + kMaxGrowthAllowance;
    for (MatchType matchType : {MatchType::wholeWord, MatchType::substring}) {
        for (const Entry* entry : longestFirst(entries, matchType)) {
            if (entry->original.empty()) continue;
            auto search = compiledSearch(entry->original, matchType, false);
            if (folded.indexOf(search->foldedSearch) < 0) continue;
            search = compiledSearch(entry->original, matchType, true);
            // A pattern that does not compile leaves the text as it is for this entry only.
            if (!search) continue;
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(search->pattern->matcher(working, status));
            if (U_FAILURE(status)) continue;
            icu::UnicodeString replaced = replaceAllWithin(*matcher, literalReplacement(entry->replacement),
                                                           growthLimit, status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                Log::warning("PostProcessing", "the personal dictionary would grow the text more than " +
                                                   std::to_string(kMaxGrowthFactor) +
                                                   " times; its remaining entries were skipped");
                return toUTF8(working);
            }
            if (U_FAILURE(status) || replaced == working) continue;
            working = replaced;
            folded = working;
            folded.foldCase();
        }
    }
    return toUTF8(working);
}

std::optional<std::string> CustomVocabularyStore::formatterHints(int64_t maxEntries,
                                                                 const CustomVocabularySnapshot* profileOverrides) const {
    std::vector<Entry> entries = enabledEntries(profileOverrides);
    if (entries.empty()) return std::nullopt;
    size_t limit = static_cast<size_t>(std::max<int64_t>(maxEntries, 1));
    std::string hints = "Personal dictionary (preserve these terms): ";
    size_t count = 0;
    for (const Entry* entry : longestFirst(entries, std::nullopt)) {
        if (count == limit) break;
        if (count++ > 0) hints += "; ";
        hints += entry->original + " -> " + entry->replacement;
    }
    return hints;
}

Bytes CustomVocabularyStore::exportJSON() const { return encodeVocabularyDocument(snapshot()); }

void CustomVocabularyStore::importJSON(const Bytes& bytes) {
    if (auto noRoom = setSnapshot(decodeVocabularyDocument(bytes))) throw PersonalDictionaryDocumentError::noRoom(*noRoom);
}

}  // namespace sorvano
