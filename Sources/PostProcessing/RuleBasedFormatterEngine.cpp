/*
 * Rewrites dictated text by formatting mode using fixed regex and case rules, with no model
 * involved. generate dispatches on the mode. normalizeSentenceCase is the core rewrite, reused by
 * email, code and bullets: it strips fillers, collapses repeated words, tidies spacing, drops a
 * trailing conjunction, capitalises sentence starts and ends the text with a full stop. Case
 * changes walk grapheme clusters so marks stay with their letters. Custom mode only looks for
 * keywords in the prompt.
 */
#include "PostProcessing/RuleBasedFormatterEngine.hpp"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>

#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/RegexRule.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

// Compiled once per process (thread-safe static initialisation) and only read afterwards.
const RegexRule& conversationalFillers() {
    static const RegexRule rule("\\b(?:you know|I mean|basically|so yeah|kind of|sort of|um|uh)\\b", "",
                                UREGEX_CASE_INSENSITIVE);
    return rule;
}

const RegexRule& repeatedWordPattern() {
    // The backreference keeps the first spelling: "the The cat" becomes "the cat".
    static const RegexRule rule("\\b(\\w+)\\s+\\1\\b", "$1", UREGEX_CASE_INSENSITIVE);
    return rule;
}

const RegexRule& trailingConjunctionPattern() {
    static const RegexRule rule("\\s+\\b(?:and|but|so|or)\\b[.,;]?\\s*$", "", UREGEX_CASE_INSENSITIVE);
    return rule;
}

const RegexRule& whitespaceRuns() {
    static const RegexRule rule("\\s{2,}", " ");
    return rule;
}

const RegexRule& spaceBeforePunctuation() {
    // "hello , world" becomes "hello, world".
    static const RegexRule rule("\\s+([.,!?;:])", "$1");
    return rule;
}

bool isSentenceEnd(const icu::UnicodeString& character) {
    return character == u"." || character == u"!" || character == u"?";
}

/// Calls visit(cluster) for every grapheme cluster of the text, in order.
template <typename Visit>
void forEachCluster(const icu::UnicodeString& text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        // Without a break iterator the text is visited one code point at a time instead.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            visit(icu::UnicodeString(text, i, text.moveIndex32(i, 1) - i));
        }
        return;
    }
    clusters->setText(text);
    int32_t start = clusters->first();
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
        visit(icu::UnicodeString(text, start, end - start));
    }
}

std::string capitalizeSentenceStarts(const std::string& text) {
    icu::UnicodeString result;
    bool capitalizeNext = true;
    forEachCluster(toUnicode(text), [&](icu::UnicodeString cluster) {
        // The flag survives non-letters, so "3 apples" becomes "3 Apples" and the letter after ".
        // " is capitalised.
        if (capitalizeNext && u_isalpha(cluster.char32At(0))) {
            result += cluster.toUpper(icu::Locale::getRoot());
            capitalizeNext = false;
        } else {
            if (isSentenceEnd(cluster)) capitalizeNext = true;
            result += cluster;
        }
    });
    return toUTF8(result);
}

bool endsWithSentencePunctuation(const std::string& text) {
    if (text.empty()) return false;
    // Only the last byte is checked, which is ASCII punctuation.
    char last = text.back();
    return last == '.' || last == '!' || last == '?';
}

/// Pieces between separator bytes (ASCII separators never occur inside a multi-byte sequence).
std::vector<std::string> splitAt(const std::string& text, std::string_view separators) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Looping to i == size emits the tail piece. Consecutive separators give empty pieces, e.g.
    // "a..b" gives "a", "", "b", and callers drop those.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

bool isWordDelimiter(UChar32 c) {
    // Only whitespace and line or paragraph separators start a word, so "well-known" becomes
    // "Well-known".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85) return true;
    auto type = u_charType(c);
    return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string titleCased(const std::string& text) {
    icu::UnicodeString result;
    bool wordStart = true;
    forEachCluster(toUnicode(text), [&](icu::UnicodeString cluster) {
        UChar32 first = cluster.char32At(0);
        if (isWordDelimiter(first)) {
            wordStart = true;
            result += cluster;
            return;
        }
        // The rest of each word is lower-cased, so "iPhone" becomes "Iphone".
        result += wordStart ? cluster.toUpper(icu::Locale::getRoot()) : cluster.toLower(icu::Locale::getRoot());
        wordStart = false;
    });
    return toUTF8(result);
}

}  // namespace

std::string RuleBasedFormatterEngine::generate(const std::string& text, const std::string&, TextFormattingMode mode,
                                               const std::optional<std::string>& customPrompt, std::stop_token) const {
    switch (mode) {
        case TextFormattingMode::raw: return text;
        case TextFormattingMode::clean: return normalizeSentenceCase(text);
        case TextFormattingMode::email: return makeEmail(text);
        case TextFormattingMode::code: return makeCodeComment(text);
        case TextFormattingMode::bullets: return makeBullets(text);
        case TextFormattingMode::custom: return applyCustom(text, customPrompt);
    }
    // Reached only for a value outside the listed modes.
    return text;
}

std::string RuleBasedFormatterEngine::normalizeSentenceCase(const std::string& text) {
    std::string trimmed = trimmedText(text);
    // Whitespace-only input comes back as given.
    if (trimmed.empty()) return text;

    icu::UnicodeString working = conversationalFillers().replaceAll(toUnicode(trimmed));
    if (!working.isEmpty()) {
        // Each pass removes at least one word, so this ends.
        for (;;) {
            // replaceAll does not overlap matches: "the the the cat" becomes "the the cat", then
            // "the cat", and the third pass changes nothing and stops.
            icu::UnicodeString next = repeatedWordPattern().replaceAll(working);
            if (next == working) break;
            working = std::move(next);
        }
    }
    // Spacing is tidied after removal, so gaps left by fillers and repeats collapse.
    working = whitespaceRuns().replaceAll(working);
    working = spaceBeforePunctuation().replaceAll(working);
    std::string tidied = trimmedText(toUTF8(working));
    // The trailing conjunction is removed after tidying, so "go and ." has already become "go
    // and." and then becomes "go".
    tidied = trimmedText(trailingConjunctionPattern().replaceAll(tidied));
    // Input that was all filler, e.g. "um uh", comes back unchanged.
    if (tidied.empty()) return text;

    std::string result = capitalizeSentenceStarts(tidied);
    if (!endsWithSentencePunctuation(result)) result += '.';
    return result;
}

std::string RuleBasedFormatterEngine::makeEmail(const std::string& text) {
    return "Hi,\n\n" + normalizeSentenceCase(text) + "\n\nBest,";
}

std::string RuleBasedFormatterEngine::makeCodeComment(const std::string& text) {
    std::vector<std::string> lines;
    // A single newline survives normalisation, but a run like "\n\n" is collapsed to one space.
    // Empty lines are dropped.
    for (auto& line : splitAt(normalizeSentenceCase(text), "\n")) {
        if (!line.empty()) lines.push_back("// " + line);
    }
    return joinLines(lines);
}

std::string RuleBasedFormatterEngine::makeBullets(const std::string& text) {
    std::vector<std::string> bullets;
    // Separators are consumed and each piece gets its own full stop: "buy milk; call Sam" becomes
    // "- Buy milk." and "- Call Sam.".
    for (const auto& piece : splitAt(text, ".!?;\n")) {
        std::string trimmed = trimmedText(piece);
        if (!trimmed.empty()) bullets.push_back("- " + normalizeSentenceCase(trimmed));
    }
    // Used when every piece was empty, e.g. text of separators only.
    if (bullets.empty()) return "- " + normalizeSentenceCase(text);
    return joinLines(bullets);
}

std::string RuleBasedFormatterEngine::applyCustom(const std::string& text,
                                                  const std::optional<std::string>& customPrompt) {
    // Plain substring tests in this order: "lowercase or uppercase" means upper case.
    const std::string prompt = lowercasedText(customPrompt.value_or(""));
    if (prompt.find("uppercase") != std::string::npos) return uppercasedText(text);
    if (prompt.find("lowercase") != std::string::npos) return lowercasedText(text);
    if (prompt.find("title") != std::string::npos) return titleCased(text);
    return text;
}

}  // namespace sorvano
