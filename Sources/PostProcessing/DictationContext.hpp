#pragma once
// What was read around the cursor of the application about to receive dictated text, and the
// labelled snippet of it that the post-processor hands to the AI formatter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvano {

struct DictationContext {
    std::string appName;
    std::string bundleIdentifier;
    /// A terminal, or an editor with a built-in terminal.
    bool isTerminal = false;
    std::optional<std::string> windowTitle;
    /// The whole text of the focused field.
    std::optional<std::string> fieldValue;
    std::optional<std::string> selectedText;
    std::optional<std::string> clipboardText;
    /// Start of the selection, or the caret when nothing is selected (characters from the start).
    std::optional<int64_t> cursorPosition;
    std::vector<std::string> emailRecipients;
    std::optional<std::string> emailSubject;
    /// Lines of the e-mail thread being replied to.
    std::optional<std::string> threadContext;
    /// Recent messages of a conversation, in the order they were shown.
    std::vector<std::string> conversationHistory;
    std::optional<std::string> codeContext;
    std::optional<std::string> programmingLanguage;
    std::optional<std::string> terminalRecentOutput;

    /// The element of its application that the field was read from, as the reader names it (on the
    /// accessibility bus: the application's bus name and the element's object path), so that the same
    /// field can be read again after text went in, whatever has the focus by then (a menu that opened
    /// over it). None where no field was read. It names a part of a running program: neither the
    /// snippet nor JSON carries it.
    struct FieldElement {
        std::string owner;
        std::string path;
        bool operator==(const FieldElement&) const = default;
    };
    std::optional<FieldElement> fieldElement;

    bool operator==(const DictationContext&) const = default;

    /// One labelled line per value present, joined with "\n": "App: " always, then "Window: ",
    /// "Field text: " (last 2000 characters), "Selected text: " (last 1000), "Clipboard: " (last 1000),
    /// "Email To: ", "Email Subject: ", "Reply thread context: " (last 500), "Conversation history:"
    /// with the first four messages as "- " lines (last 260 characters each, untrimmed), "Code context
    /// (<language>): " or "Code context: ", and "Terminal recent output: " (last 1200). Optional texts
    /// count only when something is left after trimming, and are given trimmed.
    std::string formatterContextSnippet() const;
};

/// The fields but fieldElement under their own names; absent optionals are left out when writing, and
/// every field may be missing or null when reading. Reading throws JsonReadError when a field has the wrong type.
void to_json(nlohmann::json& json, const DictationContext& context);
void from_json(const nlohmann::json& json, DictationContext& context);

}  // namespace sorvano
