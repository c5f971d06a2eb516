/*
 * Guards JSON parsing with a pre-scan: nestsDeeperThan counts open brackets outside strings. Both
 * parse functions run it before handing the text to nlohmann::json, and on too deep a nesting
 * either throw JsonNestingError or return a discarded value.
 */
#include "Shared/BoundedJson.hpp"

namespace sorvano {

bool nestsDeeperThan(std::string_view text, int maxNesting) {
    int depth = 0;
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
                if (++depth > maxNesting) return true;
                break;
            case ']':
            case '}':
                // Extra closers never drive depth below zero.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

nlohmann::json parseBoundedJson(std::string_view text, int maxNesting) {
    if (nestsDeeperThan(text, maxNesting)) throw JsonNestingError(maxNesting);
    return nlohmann::json::parse(text);
}

nlohmann::json parseBoundedJsonOrDiscard(std::string_view text, int maxNesting) {
    if (nestsDeeperThan(text, maxNesting)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace sorvano
