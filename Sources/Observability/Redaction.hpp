#pragma once
// The redaction rule for every text that leaves the application: diagnostic bundles, telemetry
// batches and file paths shown in status lines.
//
// Three replacements, in this order, over the whole text:
//   1. every literal occurrence of the user's home folder becomes "~" (also inside longer names);
//   2. e-mail addresses become "[REDACTED_EMAIL]";
//   3. numbers of the 3-2-4 digit shape (123-45-6789, 123 45 6789, 123456789) become "[REDACTED_NUMBER]".
// Text without a match comes back byte for byte.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvano {

class Redaction {
public:
    static constexpr const char* kEmailPattern = "[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}";
    static constexpr const char* kNumberPattern = "\\b\\d{3}[- ]?\\d{2}[- ]?\\d{4}\\b";
    static constexpr const char* kEmailReplacement = "[REDACTED_EMAIL]";
    static constexpr const char* kNumberReplacement = "[REDACTED_NUMBER]";

    /// The rule with the current user's home folder.
    static std::string sanitize(std::string_view text);
    /// The rule with the given home folder (empty: no home-folder step).
    static std::string sanitize(std::string_view text, std::string_view homeFolder);

    /// Every string value of the document redacted, at any depth; keys, numbers, booleans and the
    /// structure stay as they are. Works on the parsed document, so escape sequences are never split.
    static nlohmann::json sanitizeStrings(const nlohmann::json& document);
    static nlohmann::json sanitizeStrings(const nlohmann::json& document, std::string_view homeFolder);

    /// $HOME, else the password database's entry; empty when neither gives one. A home folder of "/"
    /// counts as none: replacing every slash would make every path unreadable.
    static std::string currentHomeFolder();
};

}  // namespace sorvano
