#include "Context/ContinuationTextResolver.hpp"

#include <vector>

#include "Context/UnicodeWords.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Logger.hpp"
#include "Shared/WordSpacing.hpp"

namespace sorvano {
namespace {

// A trailing ASCII punctuation byte is always a character of its own: nothing attaches to it.
bool endsSentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

/// Whether `text` begins with `prefix` on a character boundary.
bool hasCharacterPrefix(const std::string& text, const std::string& prefix) {
    if (!text.starts_with(prefix)) return false;
    return text.size() == prefix.size() || prefixGraphemes(text, graphemeCount(prefix)) == prefix;
}

}  // namespace

std::string ContinuationTextResolver::normalizeContinuationText(const std::string& text) { return comparisonWords(text); }

bool ContinuationTextResolver::shouldReplaceLiveDuringRecording(const std::string& previousText,
                                                                const std::string& candidateText) {
    std::string previous = normalizeContinuationText(previousText);
    std::string candidate = normalizeContinuationText(candidateText);
    if (previous.empty() || candidate.empty()) return false;
    if (hasCharacterPrefix(candidate, previous)) return true;
    std::vector<std::string> previousWords = spaceSeparatedWords(previous);
    std::vector<std::string> candidateWords = spaceSeparatedWords(candidate);
    if (previousWords.front() != candidateWords.front()) return false;
    size_t shared = 0;
    while (shared < previousWords.size() && shared < candidateWords.size() &&
           previousWords[shared] == candidateWords[shared]) {
        ++shared;
    }
    if (shared > sharedLeadingWordsForLiveReplacement) return true;
    return static_cast<double>(shared) / static_cast<double>(previousWords.size()) >= liveReplacementRatio;
}

bool ContinuationTextResolver::shouldMergeContinuationFragment(const std::string& previousText,
                                                               const std::string& candidateText,
                                                               const std::optional<std::string>& fallbackReason) {
    if (fallbackReason) return true;
    std::string previous = trimmedText(previousText);
    std::string candidate = trimmedText(candidateText);
    if (previous.empty() || candidate.empty()) return false;
    if (!endsSentence(previous)) return false;
    size_t wordCount = unicodeWhitespaceWords(candidate).size();
    if (wordCount == 0) return false;
    for (const auto& character : characters(candidate)) {
        if (!isLetterCharacter(character)) continue;
        if (isUppercaseCharacter(character)) return wordCount < capitalisedFragmentWordLimit;
        break;
    }
    return wordCount < fragmentWordLimit;
}

std::string ContinuationTextResolver::lowercasedContinuationLead(const std::string& text) {
    std::vector<std::string> chars = characters(text);
    for (size_t i = 0; i < chars.size(); ++i) {
        if (!isLetterCharacter(chars[i])) continue;
        if (!isUppercaseCharacter(chars[i])) return text;
        if (chars[i] == "I" && (i + 1 == chars.size() || chars[i + 1] == " " || chars[i + 1] == "'")) return text;
        chars[i] = lowercasedText(chars[i]);
        std::string result;
        for (const auto& c : chars) result += c;
        return result;
    }
    return text;
}

std::string ContinuationTextResolver::mergeContinuation(const std::string& previousText,
                                                        const std::string& fragmentText) {
    std::string previous = trimmedText(previousText);
    std::string fragment = trimmedText(fragmentText);
    if (previous.empty()) return fragment;
    if (fragment.empty()) return previous;
    if (endsSentence(previous)) {
        previous = trimmedText(std::string_view(previous).substr(0, previous.size() - 1));
        fragment = lowercasedContinuationLead(fragment);
    }
    if (previous.empty()) return fragment;
    // No space after "(", nor after a "-" or "/" against its word, nor between words written without spaces.
    return previous + (needsSpaceBetween(previous, fragment) ? " " : "") + fragment;
}

std::string ContinuationTextResolver::resolvedContinuationText(const std::string& previousText,
                                                               const std::string& candidateText,
                                                               const std::optional<std::string>& fallbackReason) {
    if (previousText.empty()) return candidateText;
    if (candidateText.empty()) return previousText;
    if (shouldReplaceLiveDuringRecording(previousText, candidateText)) return candidateText;
    if (shouldMergeContinuationFragment(previousText, candidateText, fallbackReason)) {
        Log::info("Sorvano", "Continuation candidate looked fragmentary; merged prior text before replace");
        return mergeContinuation(previousText, candidateText);
    }
    return candidateText;
}

}  // namespace sorvano
