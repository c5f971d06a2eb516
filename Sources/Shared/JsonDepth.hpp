#pragma once
// JSON from outside (files, stores, servers, the command line) nested deeper than any document of ours.
// Parsing is iterative, but copying, comparing, dumping and walking a document recurse once per level,
// so a document nested tens of thousands deep overflows the stack of whatever touches it next. Such
// text is refused before it is parsed.

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvano {

/// Far beyond the deepest document we write (a settings export nests about five levels).
inline constexpr size_t kMaxJsonDepth = 512;

class JsonDepthError : public std::runtime_error {
public:
    JsonDepthError();
};

/// Whether the text's arrays and objects nest deeper than `limit`, found by one pass over the text
/// that skips strings; text that is no JSON at all is left for the parser to refuse.
bool nestsDeeperThan(std::string_view text, size_t limit = kMaxJsonDepth);

/// nlohmann::json::parse with the depth bound: throws JsonDepthError for text nested deeper than
/// kMaxJsonDepth, and nlohmann's exceptions for text that is not JSON.
nlohmann::json parseJsonWithinDepth(std::string_view text);
/// The same without exceptions: a discarded value for text that is too deep or not JSON.
nlohmann::json parseJsonWithinDepthOrDiscard(std::string_view text);

}  // namespace sorvano
