/*
 * Compiles an ICU pattern once at construction and applies it with a new matcher on each call, so
 * one rule serves many texts. A matching failure returns the input unchanged.
 */
#include "PostProcessing/RegexRule.hpp"

#include <stdexcept>

#include "PostProcessing/TextMatching.hpp"

namespace sorvano {

RegexRule::RegexRule(std::string_view pattern, std::string_view replacement, uint32_t flags)
    : replacement_(toUnicode(replacement)) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    // A compile failure throws std::logic_error naming the pattern and the ICU error.
    pattern_.reset(icu::RegexPattern::compile(toUnicode(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !pattern_) {
        throw std::logic_error("invalid regular expression " + std::string(pattern) + ": " + u_errorName(status));
    }
}

icu::UnicodeString RegexRule::replaceAll(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    // A fresh RegexMatcher is made per call because a matcher holds match state.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = matcher->replaceAll(replacement_, status);
    return U_SUCCESS(status) ? result : text;
}

std::string RegexRule::replaceAll(const std::string& text) const { return toUTF8(replaceAll(toUnicode(text))); }

}  // namespace sorvano
