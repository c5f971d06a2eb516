#pragma once
// Unicode-aware text helpers over UTF-8 strings (ICU underneath): trimming, user-perceived
// character counts, case mapping and validity.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvano {

/// Removes Unicode white space and line breaks from both ends.
std::string trimmedText(std::string_view text);

/// The number of extended grapheme clusters.
size_t graphemeCount(std::string_view text);

/// The first maxCharacters grapheme clusters; the text itself when it is not longer.
std::string prefixGraphemes(std::string_view text, size_t maxCharacters);

/// Full Unicode case mapping, independent of the user's locale.
std::string uppercasedText(std::string_view text);
std::string lowercasedText(std::string_view text);

/// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

}  // namespace sorvano
