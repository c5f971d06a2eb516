#pragma once
// JSON that comes from outside the program, parsed with a bound on how deeply it nests. Copying,
// printing and comparing a parsed value recurse once per level, so a value nested some ten thousand
// levels deep overflows the stack long after it was parsed; refused while it is parsed, it never exists.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvano {

/// Deeper than any document the program reads or writes.
inline constexpr int kMaxJsonNesting = 64;

/// The text nests arrays and objects deeper than the bound; what() reads "it is nested deeper than 64
/// levels".
class JsonNestingError : public std::runtime_error {
public:
    explicit JsonNestingError(int maxNesting)
        : std::runtime_error("it is nested deeper than " + std::to_string(maxNesting) + " levels") {}
};

/// Whether arrays and objects in the text open more than maxNesting levels deep, found by one pass
/// over the text that skips strings; text that is no JSON at all is left for the parser to refuse.
bool nestsDeeperThan(std::string_view text, int maxNesting = kMaxJsonNesting);

/// Parses the text as one JSON value, as nlohmann::json::parse does (and throwing what it throws for
/// text that is no JSON), but throws JsonNestingError when an array or object opens more than
/// maxNesting levels deep.
nlohmann::json parseBoundedJson(std::string_view text, int maxNesting = kMaxJsonNesting);
/// The same without exceptions: a discarded value for text that nests too deep or is no JSON.
nlohmann::json parseBoundedJsonOrDiscard(std::string_view text, int maxNesting = kMaxJsonNesting);

}  // namespace sorvano
