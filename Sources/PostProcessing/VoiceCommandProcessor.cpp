/*
 * Rewrites dictated text: it is split into whitespace-separated tokens, spoken command phrases
 * from a fixed table are replaced by their characters, and the spacing is rebuilt. The constructor
 * turns the table into word lists sorted longest first. process walks the tokens and asks
 * longestMatch for a phrase at each position, either anywhere or only after the configured prefix
 * words. The resulting tokens go to render, which attaches punctuation, layout characters and
 * quotation marks, and then to a fixed list of regex cleanups. Matching compares normalizedWord
 * forms, so the case and edge punctuation of a spoken word do not matter.
 */
#include "PostProcessing/VoiceCommandProcessor.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "PostProcessing/RegexRule.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

struct PhraseRow {
    const char* phrase;
    const char* output;
};

constexpr PhraseRow kPhraseTable[] = {
    {"new paragraph", "\n\n"}, {"new line", "\n"},      {"question mark", "?"}, {"exclamation mark", "!"},
    {"exclamation point", "!"}, {"open quote", "\""},   {"close quote", "\""},  {"open paren", "("},
    {"close paren", ")"},       {"semicolon", ";"},     {"period", "."},        {"comma", ","},
    {"colon", ":"},             {"dash", "-"},          {"hyphen", "-"},        {"tab", "\t"},
};

// Splits on Unicode white space, stepping by code point so a surrogate pair is never cut; runs of
// white space give no empty pieces.
std::vector<std::string> splitAtWhitespace(const std::string& text) {
    std::vector<std::string> pieces;
    icu::UnicodeString u = toUnicode(text);
    int32_t start = -1;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        bool space = isUnicodeWhitespace(u.char32At(i));
        if (space && start >= 0) {
            pieces.push_back(toUTF8(u.tempSubStringBetween(start, i)));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    if (start >= 0) pieces.push_back(toUTF8(u.tempSubString(start)));
    return pieces;
}

// The `start <= size` bound catches the word after the last space; doubled spaces give no empty
// words.
std::vector<std::string> splitAtSpaces(const std::string& phrase) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= phrase.size()) {
        size_t end = phrase.find(' ', start);
        if (end == std::string::npos) end = phrase.size();
        if (end > start) words.push_back(phrase.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

const std::vector<RegexRule>& whitespaceRules() {
    // Built once; the rules run in list order over the whole text: no space before punctuation or
    // inside parentheses, none at a line break, and runs of spaces become one, so '( hi )' ends as
    // '(hi)'.
    static const std::vector<RegexRule> rules = {
        RegexRule(R"(\s+([,.;:!?]))", "$1"),
        RegexRule(R"(\(\s+)", "("),
        RegexRule(R"(\s+\))", ")"),
        RegexRule(R"( +\n)", "\n"),
        RegexRule(R"(\n +)", "\n"),
        RegexRule(R"([ ]{2,})", " "),
    };
    return rules;
}

bool isLayoutToken(const std::string& token) { return token == "\n" || token == "\n\n" || token == "\t"; }

bool isAttachingPunctuation(const std::string& token) {
    return token == "." || token == "," || token == "?" || token == "!" || token == ":" || token == ";" || token == ")";
}

}  // namespace

VoiceCommandProcessor::VoiceCommandProcessor(Strictness strictness) : strictness_(std::move(strictness)) {
    for (const auto& row : kPhraseTable) {
        replacements_.push_back({splitAtSpaces(row.phrase), row.output});
    }
    // Longest phrases first, so longestMatch meets them before shorter ones; ties sort by joined
    // text, which fixes the order independently of the table.
    std::sort(replacements_.begin(), replacements_.end(), [](const PhraseReplacement& a, const PhraseReplacement& b) {
        if (a.words.size() != b.words.size()) return a.words.size() > b.words.size();
        return joined(a.words) < joined(b.words);
    });
    // With this table the longest phrase has two words.
    maxCommandWords_ = replacements_.empty() ? 1 : static_cast<int64_t>(replacements_.front().words.size());
}

std::vector<std::string> VoiceCommandProcessor::prefixWords() const {
    std::vector<std::string> words;
    if (!strictness_.prefix()) return words;
    for (const auto& word : splitAtWhitespace(*strictness_.prefix())) words.push_back(normalizedWord(word));
    return words;
}

// Strips punctuation code points from both ends and lowercases the rest: 'Comma.' becomes 'comma',
// and a token of only punctuation becomes empty.
std::string VoiceCommandProcessor::normalizedWord(const std::string& word) {
    icu::UnicodeString u = toUnicode(word);
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end && u_ispunct(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start) {
        int32_t previous = u.moveIndex32(end, -1);
        if (!u_ispunct(u.char32At(previous))) break;
        end = previous;
    }
    return lowercasedText(toUTF8(u.tempSubStringBetween(start, end)));
}

std::optional<VoiceCommandProcessor::Match> VoiceCommandProcessor::longestMatch(const std::vector<std::string>& tokens,
                                                                                size_t start) const {
    if (start >= tokens.size()) return std::nullopt;
    size_t longest = std::min(static_cast<size_t>(maxCommandWords_), tokens.size() - start);
    // Tries the widest window first and returns the first hit, so 'new paragraph' is taken as one
    // command; the matched tokens' own punctuation is dropped with them.
    for (size_t n = longest; n >= 1; --n) {
        std::vector<std::string> words;
        words.reserve(n);
        for (size_t i = start; i < start + n; ++i) words.push_back(normalizedWord(tokens[i]));
        for (const auto& entry : replacements_) {
            if (entry.words == words) return Match{entry.replacement, n};
        }
    }
    return std::nullopt;
}

std::string VoiceCommandProcessor::process(const std::string& text) const {
    std::vector<std::string> tokens = splitAtWhitespace(text);
    // Empty or all-white input comes back unchanged, not trimmed.
    if (tokens.empty()) return text;

    const std::vector<std::string> prefix = prefixWords();
    std::vector<std::string> output;
    output.reserve(tokens.size());
    size_t i = 0;
    while (i < tokens.size()) {
        if (prefix.empty()) {
            if (auto match = longestMatch(tokens, i)) {
                output.push_back(match->replacement);
                i += match->consumed;
                continue;
            }
        } else if (tokens.size() - i >= prefix.size()) {
            bool prefixSpoken = true;
            for (size_t p = 0; p < prefix.size() && prefixSpoken; ++p) {
                prefixSpoken = normalizedWord(tokens[i + p]) == prefix[p];
            }
            // A prefix with no command after it falls through and stays as ordinary words.
            if (prefixSpoken) {
                if (auto match = longestMatch(tokens, i + prefix.size())) {
                    output.push_back(match->replacement);
                    i += prefix.size() + match->consumed;
                    continue;
                }
            }
        }
        output.push_back(tokens[i]);
        ++i;
    }
    return render(output);
}

// Trace: he, said, ", hi, " gives he said "hi". The first quote gets a space before it and pulls
// 'hi' onto it; the second drops the space and attaches. Layout characters and closing punctuation
// also replace any spaces before them.
std::string VoiceCommandProcessor::render(const std::vector<std::string>& tokens) {
    std::string text;
    bool insideQuote = false;
    // Whether the text ends with a quotation mark that opened a quotation: only then does the next
    // word stick to it. A word after a closing quotation mark gets its space.
    bool afterOpeningQuote = false;
    for (const auto& token : tokens) {
        bool opensQuote = false;
        if (isLayoutToken(token) || isAttachingPunctuation(token)) {
            trimTrailingSpaces(text);
            text += token;
        } else if (token == "\"") {
            if (insideQuote) {
                trimTrailingSpaces(text);
                text += token;
            } else {
                appendWord(token, text, false, afterOpeningQuote);
                opensQuote = true;
            }
            insideQuote = !insideQuote;
        } else {
            appendWord(token, text, false, afterOpeningQuote);
        }
        // Reset after every token, so only the word right after an opening quote is glued to it.
        afterOpeningQuote = opensQuote;
    }
    return normalizeWhitespace(text);
}

void VoiceCommandProcessor::appendWord(const std::string& word, std::string& text, bool attachToPrevious,
                                       bool afterOpeningQuote) {
    if (text.empty() || attachToPrevious) {
        text += word;
        return;
    }
    char last = text.back();
    // No space is added after existing white space, an opening parenthesis, or a quote that has
    // just opened.
    bool glued = last == ' ' || last == '\n' || last == '\t' || last == '(' || (last == '"' && afterOpeningQuote);
    if (!glued) text += ' ';
    text += word;
}

void VoiceCommandProcessor::trimTrailingSpaces(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

std::string VoiceCommandProcessor::normalizeWhitespace(const std::string& text) {
    icu::UnicodeString u = toUnicode(text);
    for (const auto& rule : whitespaceRules()) u = rule.replaceAll(u);
    return trimmedText(toUTF8(u));
}

}  // namespace sorvano
