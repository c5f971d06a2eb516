#pragma once
// Small text measures used in span tags and in the streaming-text quality check.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvano {

/// Characters (Unicode code points) of UTF-8 text; what the "textLength" span tag reports.
size_t characterCount(std::string_view utf8);

/// The text lower-cased, every character that is neither a letter nor a number made a separator,
/// split into the remaining words.
std::vector<std::string> normalizedTokens(std::string_view utf8);

/// Pieces of the text between runs of white space.
std::vector<std::string> whitespaceWords(std::string_view text);

}  // namespace sorvano
