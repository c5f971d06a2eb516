#pragma once
// Turns spoken punctuation and layout words ("comma", "new line", "open quote", ...) into the
// characters they name and rebuilds the spacing of the text around them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvano {

class VoiceCommandProcessor {
public:
    /// Whether a spoken prefix must come right before each command.
    class Strictness {
    public:
        /// Every phrase of the table is a command wherever it is spoken.
        static Strictness automatic() { return Strictness(std::nullopt); }
        /// A phrase counts only when the words of `prefix` are spoken immediately before it.
        static Strictness explicitPrefix(std::string prefix) { return Strictness(std::move(prefix)); }

        bool isAutomatic() const { return !prefix_.has_value(); }
        const std::optional<std::string>& prefix() const { return prefix_; }
        bool operator==(const Strictness&) const = default;

    private:
        explicit Strictness(std::optional<std::string> prefix) : prefix_(std::move(prefix)) {}
        std::optional<std::string> prefix_;
    };

    explicit VoiceCommandProcessor(Strictness strictness);

    /// Pure and thread-safe; returns the input unchanged when it holds no word at all.
    std::string process(const std::string& text) const;

    const Strictness& strictness() const { return strictness_; }

private:
    struct PhraseReplacement {
        std::vector<std::string> words;
        std::string replacement;
    };
    struct Match {
        std::string replacement;
        size_t consumed;
    };

    std::vector<std::string> prefixWords() const;
    static std::string normalizedWord(const std::string& word);
    std::optional<Match> longestMatch(const std::vector<std::string>& tokens, size_t start) const;
    static std::string render(const std::vector<std::string>& tokens);
    static void appendWord(const std::string& word, std::string& text, bool attachToPrevious, bool afterOpeningQuote);
    static void trimTrailingSpaces(std::string& text);
    static std::string normalizeWhitespace(const std::string& text);

    Strictness strictness_;
    std::vector<PhraseReplacement> replacements_;
    int64_t maxCommandWords_ = 1;
};

}  // namespace sorvano
