#include "Shared/WordSpacing.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <optional>
#include <string>

namespace sorvano {
namespace {

icu::UnicodeString unicodeText(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

/// , . ; : ! ? ) ] } … and their kin in other scripts: they close what comes before them.
bool closesWhatComesBefore(UChar32 c) {
    return u_charType(c) == U_END_PUNCTUATION || u_hasBinaryProperty(c, UCHAR_TERMINAL_PUNCTUATION) ||
           c == 0x2026;
}

/// The character before `at` with its combining marks (the accent of a decomposed letter) taken as
/// part of it; `at` moves to it.
UChar32 baseCharacterBefore(const icu::UnicodeString& text, int32_t& at) {
    UChar32 c = 0;
    do {
        at = text.moveIndex32(at, -1);
        c = text.char32At(at);
    } while (at > 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK));
    return c;
}

/// ( [ { and their kin, Spanish's inverted marks: what follows belongs to them.
bool opensWhatFollows(UChar32 c) {
    return u_charType(c) == U_START_PUNCTUATION || c == 0x00A1 || c == 0x00BF || c == 0x2E18;
}

/// A quotation mark that may open or close (" ' “ ” « » ...): German closes with what English opens
/// with, so only what stands before it tells.
bool quoteOfEitherEnd(UChar32 c) {
    const auto type = u_charType(c);
    return u_hasBinaryProperty(c, UCHAR_QUOTATION_MARK) && type != U_START_PUNCTUATION && type != U_END_PUNCTUATION;
}

/// A hyphen, a dash or a slash, which join the word after them to the one before when written
/// against it ("well-known", "and/or").
bool joins(UChar32 c) { return u_charType(c) == U_DASH_PUNCTUATION || c == '/'; }

bool letterOrDigit(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

/// A sign written before an amount: a currency sign, "+", "−", "±". The hyphen-minus is not one: it
/// stands as a spaced dash between words as often.
bool signBeforeAnAmount(UChar32 c) {
    return u_charType(c) == U_CURRENCY_SYMBOL || c == '+' || c == 0x2212 || c == 0x00B1;
}

/// Whether `last`, which ends the text before `at`, is a sign written against the word after it: "@"
/// ("@john", "john@example.com"); "#" unless written against a word before it ("#sorvano", but "C#"
/// ends its word); a sign before an amount where `next` begins with one and no amount comes before the
/// sign ("$5", "US$5", "+44", but "5 €" and "2 +" end or stand between theirs).
bool opensTheWordAfter(const icu::UnicodeString& text, int32_t at, UChar32 last, const icu::UnicodeString& next) {
    if (last == '@') return true;
    if (last == '#') return at == 0 || !letterOrDigit(baseCharacterBefore(text, at));
    if (!signBeforeAnAmount(last) || !u_isdigit(next.char32At(0))) return false;
    while (at > 0) {
        const UChar32 c = baseCharacterBefore(text, at);
        if (!u_isUWhiteSpace(c)) return !u_isdigit(c);
    }
    return true;
}

bool apostrophe(UChar32 c) { return c == '\'' || c == 0x2019; }

/// Whether the text begins with the ending of a contraction or a possessive, which is written against
/// the word before it ("John" "'s", "we" "'ll", "do" "n't"): an apostrophe with one of the endings
/// English writes so, or "n't", and the word ending there. Other words that begin with an apostrophe
/// ("'em", "'til", "'90s") and a quotation in single quotes stand apart from the word before.
bool beginsWithTheEndingOfTheWordBefore(const icu::UnicodeString& text) {
    int32_t at = 0;
    if (u_tolower(text.char32At(0)) == 'n') at = text.moveIndex32(at, 1);
    if (!apostrophe(text.char32At(at))) return false;
    const bool afterN = at > 0;
    at = text.moveIndex32(at, 1);
    std::u32string ending;
    for (; at < text.length() && letterOrDigit(text.char32At(at)); at = text.moveIndex32(at, 1))
        ending += static_cast<char32_t>(u_tolower(text.char32At(at)));
    if (afterN) return ending == U"t";
    return ending == U"s" || ending == U"d" || ending == U"m" || ending == U"ll" || ending == U"re" || ending == U"ve";
}

/// Whether a word that follows the text, `next`, stands apart from it: true unless the text ends in
/// white space, in punctuation that opens (a bracket; a quote at the start or after a space or a
/// bracket), in a sign that opens the word after it ("@", "#sorvano", "$5"), or in a joiner written
/// against the word before it ("well-", "and/"). A spaced dash ("home –"), a symbol that ends its
/// word ("5%", "5 €", "C#", "&") and an emoji leave the next word apart.
bool nextWordStandsApart(const icu::UnicodeString& text, const icu::UnicodeString& next) {
    int32_t at = text.length();
    if (at == 0) return false;
    const UChar32 last = baseCharacterBefore(text, at);
    if (u_isUWhiteSpace(last) || opensWhatFollows(last) || opensTheWordAfter(text, at, last, next)) return false;
    const bool quote = quoteOfEitherEnd(last);
    if (!quote && !joins(last)) return true;
    // What stands before the run of quotes or joiners tells how they go.
    while (at > 0) {
        const UChar32 c = baseCharacterBefore(text, at);
        if (quote && !quoteOfEitherEnd(c)) return !u_isUWhiteSpace(c) && !opensWhatFollows(c);
        if (!quote && !joins(c)) return u_isUWhiteSpace(c);
    }
    return false;  // at the start of the text a quote opens and a joiner joins
}

/// What the character tells of the writing it stands in: false for a letter or digit of a script
/// written without spaces between words (by its line-break class: ideographs, kana, the iteration
/// marks, the scripts of South-East Asia) and for ideographic or full-width punctuation; true for a
/// letter or digit of any other script; nothing for marks, symbols (emoji) and other punctuation,
/// which every script shares.
std::optional<bool> tellsWritingWithSpaces(UChar32 c) {
    const uint32_t category = U_GET_GC_MASK(c);
    if (category & U_GC_P_MASK) {
        const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
        if (width == U_EA_WIDE || width == U_EA_FULLWIDTH) return false;
        return std::nullopt;
    }
    if (!(category & (U_GC_L_MASK | U_GC_N_MASK))) return std::nullopt;
    // Line breaking takes Hangul's compatibility letters for ideographs, but Korean parts its words
    // with spaces.
    if (u_getIntPropertyValue(c, UCHAR_SCRIPT) == USCRIPT_HANGUL) return true;
    switch (u_getIntPropertyValue(c, UCHAR_LINE_BREAK)) {
    case U_LB_IDEOGRAPHIC:
    case U_LB_CONDITIONAL_JAPANESE_STARTER:
    case U_LB_COMPLEX_CONTEXT:
    case U_LB_NONSTARTER:
        return false;
    default:
        return true;
    }
}

/// Whether the text's last word is written with spaces, as its last character that tells says; a word
/// where nothing tells (":)", an emoji) goes with the texts written with spaces.
bool endWrittenWithSpaces(const icu::UnicodeString& text) {
    for (int32_t at = text.length(); at > 0;) {
        at = text.moveIndex32(at, -1);
        const UChar32 c = text.char32At(at);
        if (u_isUWhiteSpace(c)) break;
        if (const auto told = tellsWritingWithSpaces(c)) return *told;
    }
    return true;
}

/// Whether the text's first word is written with spaces, as its first character that tells says.
bool startWrittenWithSpaces(const icu::UnicodeString& text) {
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
        const UChar32 c = text.char32At(at);
        if (u_isUWhiteSpace(c)) break;
        if (const auto told = tellsWritingWithSpaces(c)) return *told;
    }
    return true;
}

}  // namespace

bool needsSpaceBetween(std::string_view before, std::string_view after) {
    const icu::UnicodeString start = unicodeText(after);
    if (start.isEmpty()) return false;
    const UChar32 first = start.char32At(0);
    if (u_isUWhiteSpace(first) || closesWhatComesBefore(first) || beginsWithTheEndingOfTheWordBefore(start))
        return false;
    const icu::UnicodeString end = unicodeText(before);
    return nextWordStandsApart(end, start) && endWrittenWithSpaces(end) && startWrittenWithSpaces(start);
}

}  // namespace sorvano
