#include "TerminalText.hpp"

#include <nlohmann/json.hpp>

#include "Shared/Logger.hpp"

namespace sorvano {

std::string terminalText(std::string_view text) { return Log::escapedControls(text); }

std::string terminalJSON(const nlohmann::json& document, int indent) {
    // The writer escapes the C0 controls inside texts itself, so the only ones left are the line
    // breaks of the indentation; each line between them is escaped on its own.
    const std::string dumped = document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string shown;
    shown.reserve(dumped.size());
    for (size_t start = 0; start <= dumped.size();) {
        const size_t end = std::min(dumped.find('\n', start), dumped.size());
        shown.append(Log::escapedControls(std::string_view(dumped).substr(start, end - start)));
        if (end < dumped.size()) shown.push_back('\n');
        start = end + 1;
    }
    return shown;
}

}  // namespace sorvano
