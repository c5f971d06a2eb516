// Pair extraction and auto-learning of the correction detector.

#include <algorithm>
#include <map>
#include <set>

#include <unicode/uchar.h>

#include "Context/UnicodeWords.hpp"
#include "Corrections/CorrectionDetectionService.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextMatching.hpp"
#include "Settings/RuntimeSettings.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

// key identifies a pair regardless of case; original and corrected keep the spelling as written.
struct PairCandidate {
    std::string key;
    std::string original;
    std::string corrected;
};

// Pairs that differ only in case are dropped, so recasing a word is never learned as a correction.
std::optional<PairCandidate> normalizedPair(const std::string& originalWord, const std::string& correctedWord) {
    std::string original = trimmedText(originalWord);
    std::string corrected = trimmedText(correctedWord);
    if (original.empty() || corrected.empty()) return std::nullopt;
    if (equalsIgnoringCase(original, corrected)) return std::nullopt;
    return PairCandidate{lowercasedText(original) + "|" + lowercasedText(corrected), original, corrected};
}

/// The words of `words` that have no word equal to them, ignoring case, in `others`.
std::vector<std::string> withoutCounterpart(const std::vector<std::string>& words, const std::vector<std::string>& others) {
    // Case folding rather than lower-casing, so forms such as "Straße" and "STRASSE" count as the
    // same word.
    std::set<std::string> folded;
    for (const auto& other : others) folded.insert(toUTF8(toUnicode(other).foldCase(U_FOLD_CASE_DEFAULT)));
    std::vector<std::string> result;
    for (const auto& word : words) {
        if (!folded.contains(toUTF8(toUnicode(word).foldCase(U_FOLD_CASE_DEFAULT)))) result.push_back(word);
    }
    return result;
}

// If isUppercaseCharacter rejects the first character, a single code point with the Unicode
// Uppercase property still counts as a capital.
bool startsWithCapital(const std::string& word) {
    std::vector<std::string> chars = characters(word);
    if (chars.empty()) return false;
    const std::string& first = chars.front();
    if (isUppercaseCharacter(first)) return true;
    icu::UnicodeString unicode = toUnicode(first);
    return unicode.countChar32() == 1 && u_hasBinaryProperty(unicode.char32At(0), UCHAR_UPPERCASE);
}

}  // namespace

std::vector<std::string> CorrectionDetectionService::tokenizeWords(const std::string& text) {
    return alphanumericWords(text);
}

std::vector<CorrectionPair> CorrectionDetectionService::extractCorrectionPairs(const std::string& before,
                                                                               const std::string& after) {
    // Composed forms, so that a word typed with a combining accent equals the precomposed one.
    std::vector<std::string> b = tokenizeWords(composedText(before));
    std::vector<std::string> a = tokenizeWords(composedText(after));
    if (b.empty() || a.empty()) return {};

    // counts and display are keyed by the pair key, order keeps first-seen order for the output,
    // and positionalKeys marks pairs found word by word.
    std::map<std::string, int64_t> counts;
    std::map<std::string, std::pair<std::string, std::string>> display;
    std::vector<std::string> order;
    std::set<std::string> positionalKeys;
    auto addPair = [&](const PairCandidate& candidate) {
        auto [it, inserted] = counts.try_emplace(candidate.key, 0);
        if (inserted) order.push_back(candidate.key);
        ++it->second;
        // A later occurrence overwrites the displayed spelling, so the output shows the last one
        // seen.
        display[candidate.key] = {candidate.original, candidate.corrected};
    };

    // Example: "teh cat" against "the cat" gives the single pair teh → the.
    for (size_t i = 0; i < b.size() && i < a.size(); ++i) {
        if (auto candidate = normalizedPair(b[i], a[i])) {
            addPair(*candidate);
            positionalKeys.insert(candidate->key);
        }
    }
    if (b.size() != a.size()) {
        std::vector<std::string> removed = withoutCounterpart(b, a);
        std::vector<std::string> added = withoutCounterpart(a, b);
        for (size_t i = 0; i < removed.size() && i < added.size(); ++i) {
            auto candidate = normalizedPair(removed[i], added[i]);
            // Skipping positional keys keeps a change found both ways from being counted twice.
            if (candidate && !positionalKeys.contains(candidate->key)) addPair(*candidate);
        }
    }

    std::vector<CorrectionPair> pairs;
    for (const auto& key : order) {
        const auto& [original, corrected] = display[key];
        // Words shorter than three graphemes are dropped only after counting, so they still occupy
        // positions above.
        if (graphemeCount(original) < 3 || graphemeCount(corrected) < 3) continue;
        pairs.push_back({original, corrected, counts[key]});
    }
    // Stable, so pairs with equal count and equal original stay in first-seen order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const CorrectionPair& x, const CorrectionPair& y) {
        if (x.count != y.count) return x.count > y.count;
        return localizedCaseInsensitiveCompare(x.original, y.original) < 0;
    });
    return pairs;
}

PersonalDictionaryCategory CorrectionDetectionService::inferredCategory(const std::string& correctedWord) {
    // "NASA" is a technical term, and so is "42", since it equals its upper-case form. "I" has one
    // grapheme, so it falls through to names.
    if (graphemeCount(correctedWord) > 1 && uppercasedText(correctedWord) == correctedWord) {
        return PersonalDictionaryCategory::technicalTerms;
    }
    if (startsWithCapital(correctedWord)) return PersonalDictionaryCategory::names;
    return PersonalDictionaryCategory::custom;
}

void CorrectionDetectionService::autoLearnDictionaryEntries(const CorrectionRecord& record) {
    // Without a dictionary store the records are still kept by detect, but nothing is learned.
    if (!vocabularyStore_) return;
    // The provider's value, or the default, is clamped before use.
    int64_t threshold = CorrectionLearningRuntimeSettings::clampThreshold(
        autoLearnThresholdProvider_ ? autoLearnThresholdProvider_() : CorrectionLearningRuntimeSettings::defaultThreshold);
    for (const auto& pair : record.pairs) {
        // The learned original is lower-cased and composed, while the replacement keeps the
        // corrected spelling as typed.
        std::string original = composedText(lowercasedText(pair.original));
        const std::string& corrected = pair.corrected;
        if (graphemeCount(original) < 3 || graphemeCount(corrected) < 3) continue;
        // Skips pairs whose only difference is case once both sides are composed.
        if (original == composedText(lowercasedText(corrected))) continue;
        // The count covers every stored record, including the copies detect has just appended for
        // this one.
        int64_t observations = recordStore_.countForPair(original, corrected);
        if (observations < threshold) continue;
        if (vocabularyStore_->containsEntry(original, corrected, PersonalDictionaryMatchType::wholeWord)) continue;
        PersonalDictionaryEntry entry;
        entry.id = makeUUID();
        entry.original = original;
        entry.replacement = corrected;
        entry.category = inferredCategory(corrected);
        entry.isEnabled = true;
        entry.matchType = PersonalDictionaryMatchType::wholeWord;
        // A message returned by upsertEntry means the entry was not stored; it is logged and the
        // remaining pairs are still tried.
        if (auto noRoom = vocabularyStore_->upsertEntry(entry)) {
            Log::warning("Dictionary",
                         "A correction seen " + std::to_string(observations) + " times was not learned: " + *noRoom);
            continue;
        }
        Log::info("Dictionary", "Auto-learned correction '" + Log::userText(original) + "' -> '" +
                                    Log::userText(corrected) + "' after " + std::to_string(observations) +
                                    " observations");
    }
}

}  // namespace sorvano
