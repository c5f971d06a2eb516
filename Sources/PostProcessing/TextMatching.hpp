#pragma once
// ICU helpers for matching and ordering words: conversions, case-insensitive equality, the
// user's collation, and character counts cheap enough for per-burst sorting.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

namespace sorvano {

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUTF8(const icu::UnicodeString& text);

/// The Unicode White_Space property (line breaks included).
bool isUnicodeWhitespace(UChar32 c);

/// Equal after full case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// Negative, zero or positive, as the user's locale orders words with letter case ignored.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

/// The parts with the separator between each two.
inline std::string joined(const std::vector<std::string>& parts, std::string_view separator = " ") {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

/// Extended grapheme clusters, counted without ICU for plain ASCII.
size_t characterLength(std::string_view text);

/// The text's words for comparison: case-folded runs of letters and digits; punctuation, symbols
/// and spacing only separate them.
std::vector<std::string> comparableWords(std::string_view text);

/// Whether `text` holds the words of `earlier` in their order, with at most one in five of them
/// missing or changed. Case, punctuation and spacing do not count.
bool restatesInOrder(std::string_view text, std::string_view earlier);

/// The last `count` grapheme clusters (the whole text when it is shorter).
std::string suffixGraphemes(std::string_view text, size_t count);

}  // namespace sorvano
