#pragma once
// What the text near the focus says for each kind of application: e-mail recipients, subject and
// reply thread in a mail client, recent messages in a chat, the file and selection in a code editor,
// recent output in a terminal. Pure functions of their arguments.

#include <optional>
#include <string>
#include <vector>

namespace sorvano {

class ContextExtractors {
public:
    struct EmailContext {
        std::vector<std::string> recipients;
        std::optional<std::string> subject;
        std::optional<std::string> threadContext;
    };
    struct IDEContext {
        std::optional<std::string> codeContext;
        std::optional<std::string> language;
    };

    /// Kinds of application, by words contained in the lower-cased application id.
    static bool isEmailApp(const std::string& bundleIdentifier);
    static bool isConversationApp(const std::string& bundleIdentifier);
    static bool isIDEApp(const std::string& bundleIdentifier);

    /// "To:" lines give the recipients (unique, sorted), the first non-empty "Subject:" the subject,
    /// and "Re:", "Fw:", "From:" or long lines the first three lines of the thread.
    static EmailContext extractEmailContext(const std::vector<std::string>& lines);
    /// The last six lines of 9 to 259 characters that are not search, "To:" or "Subject:" lines.
    static std::vector<std::string> extractConversationHistory(const std::vector<std::string>& lines);
    /// The window title and the selection's first line, and the language of the file in the title.
    static IDEContext extractIDEContext(const std::optional<std::string>& windowTitle,
                                        const std::optional<std::string>& selectedText);
    /// The field's last 1200 characters, else the last eight nearby lines of at least 5 characters.
    static std::optional<std::string> extractTerminalContext(const std::optional<std::string>& fieldValue,
                                                             const std::vector<std::string>& nearbyText);
    /// The language of the last "name.extension" in the title ("server.go — Project" gives "Go").
    static std::optional<std::string> detectProgrammingLanguage(const std::optional<std::string>& windowTitle);

    /// White-space runs collapsed to one space, trimmed, empty texts dropped, and a text dropped when
    /// it equals an earlier one ignoring letter case; the survivors keep their order and case.
    static std::vector<std::string> dedupeAndNormalize(const std::vector<std::string>& texts);
};

}  // namespace sorvano
