#include "Context/ContextExtractors.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>

#include <unicode/regex.h>

#include "Context/UnicodeWords.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

template <size_t N>
bool containsAny(const std::string& bundleIdentifier, const std::array<std::string_view, N>& words) {
    std::string lowered = lowercasedText(bundleIdentifier);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& items, size_t first, size_t count, const std::string& separator) {
    std::string text;
    for (size_t i = first; i < first + count && i < items.size(); ++i) text += (i == first ? "" : separator) + items[i];
    return text;
}

/// The text after the first `prefixLength` characters (all ASCII in the prefixes used here).
std::string after(const std::string& line, size_t prefixLength) { return trimmedText(line.substr(prefixLength)); }

}  // namespace

bool ContextExtractors::isEmailApp(const std::string& bundleIdentifier) {
    static constexpr std::array<std::string_view, 7> words{"mail", "outlook", "superhuman", "spark",
                                                           "thunderbird", "evolution", "geary"};
    return containsAny(bundleIdentifier, words);
}

bool ContextExtractors::isConversationApp(const std::string& bundleIdentifier) {
    static constexpr std::array<std::string_view, 6> words{"slack", "messages", "discord", "telegram", "signal",
                                                           "element"};
    return containsAny(bundleIdentifier, words);
}

bool ContextExtractors::isIDEApp(const std::string& bundleIdentifier) {
    static constexpr std::array<std::string_view, 10> words{"xcode", "vscode", "cursor", "zed",  "jetbrains",
                                                            "code",  "codium", "kate",  "kdevelop", "qtcreator"};
    return containsAny(bundleIdentifier, words);
}

ContextExtractors::EmailContext ContextExtractors::extractEmailContext(const std::vector<std::string>& lines) {
    std::set<std::string> recipients;
    std::optional<std::string> subject;
    std::vector<std::string> thread;
    for (const auto& raw : lines) {
        std::string line = trimmedText(raw);
        std::string lowered = lowercasedText(line);
        if (lowered.starts_with("to:")) {
            std::string rest = after(line, 3);
            size_t start = 0;
            while (start <= rest.size()) {
                size_t end = rest.find_first_of(",;", start);
                if (end == std::string::npos) end = rest.size();
                std::string piece = trimmedText(std::string_view(rest).substr(start, end - start));
                if (!piece.empty()) recipients.insert(piece);
                start = end + 1;
            }
        } else if (lowered.starts_with("subject:")) {
            std::string rest = after(line, 8);
            if (!rest.empty() && !subject) subject = rest;
        } else if (lowered.starts_with("re:") || lowered.starts_with("fw:") || lowered.starts_with("from:") ||
                   graphemeCount(line) >= 25) {
            thread.push_back(line);
        }
    }
    EmailContext context;
    context.recipients.assign(recipients.begin(), recipients.end());
    context.subject = subject;
    std::string threadText = trimmedText(joined(thread, 0, 3, " | "));
    if (!threadText.empty()) context.threadContext = threadText;
    return context;
}

std::vector<std::string> ContextExtractors::extractConversationHistory(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        size_t length = graphemeCount(line);
        if (length < 9 || length > 259) continue;
        std::string lowered = lowercasedText(line);
        if (lowered.starts_with("search") || lowered.starts_with("to:") || lowered.starts_with("subject:")) continue;
        kept.push_back(line);
    }
    if (kept.size() > 6) kept.erase(kept.begin(), kept.end() - 6);
    return kept;
}

ContextExtractors::IDEContext ContextExtractors::extractIDEContext(const std::optional<std::string>& windowTitle,
                                                                   const std::optional<std::string>& selectedText) {
    std::vector<std::string> parts;
    std::optional<std::string> title;
    if (windowTitle) {
        title = trimmedText(*windowTitle);
        if (!title->empty()) parts.push_back(*title);
    }
    if (selectedText) {
        std::string selection = trimmedText(*selectedText);
        size_t start = 0;
        while (start < selection.size() && selection[start] == '\n') ++start;
        if (start < selection.size()) {
            size_t end = selection.find('\n', start);
            std::string firstLine = trimmedText(std::string_view(selection).substr(start, end - start));
            if (!firstLine.empty()) parts.push_back("Selection: " + firstLine);
        }
    }
    IDEContext context;
    if (!parts.empty()) context.codeContext = joined(parts, 0, parts.size(), " | ");
    context.language = detectProgrammingLanguage(title);
    return context;
}

std::optional<std::string> ContextExtractors::detectProgrammingLanguage(const std::optional<std::string>& windowTitle) {
    if (!windowTitle) return std::nullopt;
    static const std::array<std::pair<std::string_view, std::string_view>, 16> languages{{
        {"swift", "Swift"}, {"py", "Python"}, {"js", "JavaScript"}, {"ts", "TypeScript"},
        {"tsx", "TypeScript"}, {"go", "Go"}, {"rs", "Rust"}, {"md", "Markdown"},
        {"java", "Java"}, {"kt", "Kotlin"}, {"cpp", "C++"}, {"c", "C"},
        {"h", "C/C++ Header"}, {"cs", "C#"}, {"rb", "Ruby"}, {"php", "PHP"},
    }};
    UErrorCode status = U_ZERO_ERROR;
    static const std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(u"([A-Za-z0-9._-]+)\\.([A-Za-z0-9]+)", 0, status));
    if (!pattern) return std::nullopt;
    status = U_ZERO_ERROR;
    icu::UnicodeString title = toUnicode(*windowTitle);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(title, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    std::optional<std::string> extension;
    while (matcher->find(status) && U_SUCCESS(status)) {
        extension = lowercasedText(toUTF8(matcher->group(2, status)));
    }
    if (!extension) return std::nullopt;
    for (const auto& [ext, language] : languages) {
        if (ext == *extension) return std::string(language);
    }
    return std::nullopt;
}

std::optional<std::string> ContextExtractors::extractTerminalContext(const std::optional<std::string>& fieldValue,
                                                                     const std::vector<std::string>& nearbyText) {
    if (fieldValue) {
        std::string field = trimmedText(*fieldValue);
        if (!field.empty()) return suffixGraphemes(field, 1200);
    }
    std::vector<std::string> lines;
    for (const auto& line : nearbyText) {
        if (graphemeCount(line) >= 5) lines.push_back(line);
    }
    if (lines.empty()) return std::nullopt;
    size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
    return joined(lines, first, lines.size() - first, "\n");
}

std::vector<std::string> ContextExtractors::dedupeAndNormalize(const std::vector<std::string>& texts) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& text : texts) {
        std::vector<std::string> words = unicodeWhitespaceWords(text);
        std::string normalized = joined(words, 0, words.size(), " ");
        if (normalized.empty()) continue;
        if (!seen.insert(lowercasedText(normalized)).second) continue;
        result.push_back(std::move(normalized));
    }
    return result;
}

}  // namespace sorvano
