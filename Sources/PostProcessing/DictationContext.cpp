#include "PostProcessing/DictationContext.hpp"

#include "PostProcessing/TextMatching.hpp"

namespace sorvano {

std::string DictationContext::formatterContextSnippet() const {
    std::vector<std::string> lines{"App: " + appName};
    auto add = [&](const std::string& label, const std::string& value) {
        if (!value.empty()) lines.push_back(label + value);
    };
    add("Window: ", windowTitle);
    add("Field text: ", suffixGraphemes(fieldText, 2000));
    add("Selected text: ", suffixGraphemes(selectedText, 1000));
    add("Clipboard: ", suffixGraphemes(clipboardText, 1000));
    std::string recipients;
    for (const auto& recipient : emailRecipients) recipients += (recipients.empty() ? "" : ", ") + recipient;
    add("Email To: ", recipients);
    add("Email Subject: ", emailSubject);
    add("Reply thread context: ", suffixGraphemes(replyThreadContext, 500));
    if (!conversationHistory.empty()) {
        std::string history = "Conversation history:";
        size_t first = conversationHistory.size() > 4 ? conversationHistory.size() - 4 : 0;
        for (size_t i = first; i < conversationHistory.size(); ++i) history += "\n- " + conversationHistory[i];
        lines.push_back(history);
    }
    if (!codeContext.empty()) {
        bool hasLanguage = codeLanguage && !codeLanguage->empty();
        add(hasLanguage ? "Code context (" + *codeLanguage + "): " : std::string("Code context: "), codeContext);
    }
    add("Terminal recent output: ", suffixGraphemes(terminalRecentOutput, 1200));

    std::string snippet;
    for (const auto& line : lines) snippet += (snippet.empty() ? "" : "\n") + line;
    return snippet;
}

}  // namespace sorvano
