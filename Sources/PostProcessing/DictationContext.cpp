/*
 * Builds the labelled text that describes the dictation's surroundings, and converts
 * DictationContext to and from JSON. formatterContextSnippet passes each optional text through
 * nonEmpty and keeps only the tail of the long ones. to_json writes an optional only when it is
 * present. from_json fills a fresh context and assigns it only after every field was read, so a
 * throw leaves the target as it was. Neither direction carries fieldElement.
 */
#include "PostProcessing/DictationContext.hpp"

#include <nlohmann/json.hpp>

#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

// An absent value, or one with nothing left after trimming, gives nullopt; otherwise the trimmed
// text comes back, e.g. "  hi " gives "hi".
std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string trimmed = trimmedText(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::string DictationContext::formatterContextSnippet() const {
    std::vector<std::string> lines{"App: " + appName};
    // A tail of 0 keeps the whole trimmed text; any other value keeps only its last `tail`
    // graphemes.
    auto add = [&](const char* label, const std::optional<std::string>& value, size_t tail = 0) {
        auto present = nonEmpty(value);
        if (!present) return;
        lines.push_back(label + (tail ? suffixGraphemes(*present, tail) : *present));
    };
    add("Window: ", windowTitle);
    add("Field text: ", fieldValue, 2000);
    add("Selected text: ", selectedText, 1000);
    add("Clipboard: ", clipboardText, 1000);
    // Recipients are not trimmed or checked for emptiness before joining.
    if (!emailRecipients.empty()) lines.push_back("Email To: " + joined(emailRecipients, ", "));
    add("Email Subject: ", emailSubject);
    add("Reply thread context: ", threadContext, 500);
    if (!conversationHistory.empty()) {
        lines.push_back("Conversation history:");
        // Only the first four messages are used, each cut to its last 260 graphemes without
        // trimming, so an empty message still gives a bare "- " line.
        for (size_t i = 0; i < conversationHistory.size() && i < 4; ++i) {
            lines.push_back("- " + suffixGraphemes(conversationHistory[i], 260));
        }
    }
    if (auto code = nonEmpty(codeContext)) {
        auto language = nonEmpty(programmingLanguage);
        // The language shows only when it has text after trimming; without code there is no line
        // at all, even when a language is given.
        lines.push_back((language ? "Code context (" + *language + "): " : std::string("Code context: ")) + *code);
    }
    add("Terminal recent output: ", terminalRecentOutput, 1200);
    return joined(lines, "\n");
}

void to_json(nlohmann::json& json, const DictationContext& context) {
    // Starting from an empty object keeps keys from whatever json held before out of the result.
    json = nlohmann::json::object();
    json["appName"] = context.appName;
    json["bundleIdentifier"] = context.bundleIdentifier;
    json["isTerminal"] = context.isTerminal;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) json[key] = *value;
    };
    put("windowTitle", context.windowTitle);
    put("fieldValue", context.fieldValue);
    put("selectedText", context.selectedText);
    put("clipboardText", context.clipboardText);
    if (context.cursorPosition) json["cursorPosition"] = *context.cursorPosition;
    // Lists are always written, empty ones as [], while absent optionals are left out.
    json["emailRecipients"] = context.emailRecipients;
    put("emailSubject", context.emailSubject);
    put("threadContext", context.threadContext);
    json["conversationHistory"] = context.conversationHistory;
    put("codeContext", context.codeContext);
    put("programmingLanguage", context.programmingLanguage);
    put("terminalRecentOutput", context.terminalRecentOutput);
}

void from_json(const nlohmann::json& json, DictationContext& context) {
    // Since fieldElement is never read, the assigned context always ends with it absent.
    DictationContext read;
    read.appName = optionalString(json, "appName").value_or("");
    read.bundleIdentifier = optionalString(json, "bundleIdentifier").value_or("");
    read.isTerminal = optionalBool(json, "isTerminal").value_or(false);
    read.windowTitle = optionalString(json, "windowTitle");
    read.fieldValue = optionalString(json, "fieldValue");
    read.selectedText = optionalString(json, "selectedText");
    read.clipboardText = optionalString(json, "clipboardText");
    if (const auto* cursor = jsonMember(json, "cursorPosition")) {
        // A fractional or text value throws rather than being converted.
        if (!cursor->is_number_integer()) throw JsonReadError("\"cursorPosition\" is not a whole number");
        read.cursorPosition = cursor->get<int64_t>();
    }
    // Both lists are read the same way: a missing one stays empty, and any item that is not a
    // string throws, naming its list.
    for (auto [key, target] : {std::pair{"emailRecipients", &read.emailRecipients},
                               std::pair{"conversationHistory", &read.conversationHistory}}) {
        const auto* list = jsonMember(json, key);
        if (!list) continue;
        if (!list->is_array()) throw JsonReadError(std::string("\"") + key + "\" is not a list");
        for (const auto& item : *list) {
            if (!item.is_string()) throw JsonReadError(std::string("\"") + key + "\" holds a value that is not a text");
            target->push_back(item.get<std::string>());
        }
    }
    read.emailSubject = optionalString(json, "emailSubject");
    read.threadContext = optionalString(json, "threadContext");
    read.codeContext = optionalString(json, "codeContext");
    read.programmingLanguage = optionalString(json, "programmingLanguage");
    read.terminalRecentOutput = optionalString(json, "terminalRecentOutput");
    context = std::move(read);
}

}  // namespace sorvano
