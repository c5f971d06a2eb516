/*
 * Wraps ICU for the post-processor's word matching: UTF-8 conversion, equality after case folding,
 * locale-aware case-insensitive ordering, grapheme counts with an ASCII shortcut, and an in-order
 * word comparison. comparableWords splits case-folded text into letter-and-digit runs, and
 * restatesInOrder uses a longest-common-subsequence row over those runs to measure how many of an
 * earlier text's words reappear in order. Each thread creates its collator lazily, and ordering
 * falls back to case-folded comparison when ICU cannot supply one.
 */
#include "PostProcessing/TextMatching.hpp"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {
namespace {

// Any byte at or above 0x80 belongs to a multi-byte UTF-8 sequence, so characterLength takes its
// byte-counting path only when no such byte is present.
bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Collators are expensive to create and not thread-safe: one per thread.
icu::Collator* caseInsensitiveCollator() {
    // The lambda runs once per thread on the first call; a null result is kept as well, so after a
    // failed creation that thread never retries and always uses the fallback comparison.
    thread_local std::unique_ptr<icu::Collator> collator = []() -> std::unique_ptr<icu::Collator> {
        UErrorCode status = U_ZERO_ERROR;
        // Without a configured locale ICU picks en_US_POSIX, whose collation is plain code-point order
        // (every capital before every small letter); the root collation orders words as people expect.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !c) return nullptr;
        // Secondary strength keeps accents apart but ignores letter case.
        c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    return collator.get();
}

icu::StringPiece piece(std::string_view text) { return icu::StringPiece(text.data(), static_cast<int32_t>(text.size())); }

}  // namespace

icu::UnicodeString toUnicode(std::string_view utf8) { return icu::UnicodeString::fromUTF8(piece(utf8)); }

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isUnicodeWhitespace(UChar32 c) { return u_isUWhiteSpace(c); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    // When there is no collator or the comparison reports an error, case-folded comparison
    // decides; it also returns negative, zero or positive.
    if (icu::Collator* collator = caseInsensitiveCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        UCollationResult result = collator->compareUTF8(piece(a), piece(b), status);
        if (U_SUCCESS(status)) return static_cast<int>(result);
    }
    return toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT);
}

// For pure ASCII each byte is one grapheme except a CR LF pair: "a\r\nb" has 4 bytes and counts 3.
size_t characterLength(std::string_view text) {
    if (!isASCII(text)) return graphemeCount(text);
    // A carriage return followed by a line feed is one character.
    size_t count = text.size();
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i - 1] == '\r' && text[i] == '\n') --count;
    }
    return count;
}

// Cuts at the byte length of the leading graphemes to drop. For "héllo" with count 2: total 5, the
// prefix of 3 is "hél" (4 bytes), and the result is "lo".
std::string suffixGraphemes(std::string_view text, size_t count) {
    size_t total = characterLength(text);
    if (total <= count) return std::string(text);
    std::string head = prefixGraphemes(text, total - count);
    return std::string(text.substr(head.size()));
}

std::vector<std::string> comparableWords(std::string_view text) {
    icu::UnicodeString folded = toUnicode(text);
    folded.foldCase();
    std::vector<std::string> words;
    icu::UnicodeString word;
    auto finish = [&] {
        if (word.isEmpty()) return;
        words.push_back(toUTF8(word));
        word.remove();
    };
    for (int32_t i = 0; i < folded.length();) {
        const UChar32 c = folded.char32At(i);
        // Letters, digits and other Alphabetic code points extend a word, and anything else ends
        // it: "Don't stop!" gives "don", "t", "stop".
        if (u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
            word.append(c);
        } else {
            finish();
        }
        i = folded.moveIndex32(i, 1);
    }
    finish();
    return words;
}

bool restatesInOrder(std::string_view text, std::string_view earlier) {
    const std::vector<std::string> wanted = comparableWords(earlier);
    if (wanted.empty()) return false;
    const std::vector<std::string> words = comparableWords(text);
    // The longest common subsequence of the two word lists, one row at a time.
    std::vector<size_t> row(words.size() + 1, 0);
    for (const auto& w : wanted) {
        size_t diagonal = 0;
        for (size_t j = 1; j <= words.size(); ++j) {
            const size_t above = row[j];
            row[j] = w == words[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    // Integer division: 10 earlier words allow 2 misses, so 8 matched in order suffice, while 4
    // words allow none and every one must appear.
    const size_t allowedMisses = wanted.size() / 5;
    return row[words.size()] + allowedMisses >= wanted.size();
}

}  // namespace sorvano
