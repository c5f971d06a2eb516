/*
 * Bounds the nesting of JSON text with a cheap scan before nlohmann parses it, in a throwing and a
 * discarding form.
 */
#include "Shared/JsonDepth.hpp"

#include <string>

namespace sorvano {

JsonDepthError::JsonDepthError()
    : std::runtime_error("it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

bool nestsDeeperThan(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                // With limit 512, the 513th unclosed bracket stops the scan.
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // Unmatched closers are ignored rather than driving the count below zero.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

nlohmann::json parseJsonWithinDepth(std::string_view text) {
    if (nestsDeeperThan(text)) throw JsonDepthError();
    return nlohmann::json::parse(text);
}

nlohmann::json parseJsonWithinDepthOrDiscard(std::string_view text) {
    if (nestsDeeperThan(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    // With exceptions off, malformed text gives the same discarded value as too-deep text.
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace sorvano
