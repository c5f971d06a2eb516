#pragma once
// Texts from outside (stored entries, window classes, desktop entries, catalogues) as the tools print
// them for a person: written the way the log writes them, so that no text can move the cursor,
// restyle the terminal, reorder the line or start a line of its own.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sorvano {

/// C0 and C1 controls, the line and paragraph separators and the direction marks as escapes ("\x1b",
/// "\u009b", "\u2028"), bytes that are not UTF-8 as "\xff"; everything else as it is.
std::string terminalText(std::string_view text);

/// The document as JSON text that shows on a terminal as it is: texts that are not UTF-8 get
/// replacement characters, and the characters a terminal acts on are \u escapes. `indent` as for
/// nlohmann::json::dump (-1: one line).
std::string terminalJSON(const nlohmann::json& document, int indent = -1);

}  // namespace sorvano
