/*
 * Measures and splits UTF-8 text in three ways: counting code points from their lead bytes,
 * cutting it into lower-cased words by Unicode character category through ICU, and cutting it at
 * bytes that std::isspace reports as space, without decoding.
 */
#include "Pipeline/TextMeasures.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>

namespace sorvano {
namespace {

// Letters, numbers and marks count as word characters, so a base letter followed by a combining
// accent stays in one word; punctuation, symbols, spaces and controls end a word.
bool isWordCharacter(UChar32 c) {
    switch (u_charType(c)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        // Combining marks belong to the letter they sit on.
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
            return true;
        default:
            return false;
    }
}

}  // namespace

size_t characterCount(std::string_view utf8) {
    size_t count = 0;
    for (char c : utf8) {
        // Every byte except a continuation byte (10xxxxxx) starts a code point, so "é" (C3 A9)
        // counts as 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::vector<std::string> normalizedTokens(std::string_view utf8) {
    std::vector<std::string> tokens;
    std::string current;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past one sequence and gives a negative c for an ill-formed one, which
        // then acts as a separator; "Don't stop" yields "don", "t", "stop".
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && isWordCharacter(c)) {
            const UChar32 lower = u_tolower(c);
            char encoded[U8_MAX_LENGTH];
            int32_t n = 0;
            U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(encoded), n, lower);
            current.append(encoded, static_cast<size_t>(n));
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::vector<std::string> whitespaceWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // White space at the end leaves start equal to i, so no empty word is added.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace sorvano
