#pragma once
// What was read around the cursor when a dictation started, and the labelled snippet of it that the
// post-processor hands to the AI formatter as the first section of its context block.

#include <optional>
#include <string>
#include <vector>

namespace sorvano {

struct DictationContext {
    std::string appName;
    std::string windowTitle;
    std::string fieldText;
    std::string selectedText;
    std::string clipboardText;
    std::vector<std::string> emailRecipients;
    std::string emailSubject;
    std::string replyThreadContext;
    /// Earlier messages of a conversation, oldest first.
    std::vector<std::string> conversationHistory;
    std::optional<std::string> codeLanguage;
    std::string codeContext;
    std::string terminalRecentOutput;

    /// "App: <name>", then, each only when not empty and one per line: "Window: ", "Field text: "
    /// (last 2000 characters), "Selected text: " (last 1000), "Clipboard: " (last 1000), "Email To: ",
    /// "Email Subject: ", "Reply thread context: " (last 500), "Conversation history:" with the last
    /// four messages as "- " lines, "Code context (<language>): " or "Code context: ", and
    /// "Terminal recent output: " (last 1200).
    std::string formatterContextSnippet() const;
};

}  // namespace sorvano
