#pragma once
// The engine that always works: a deterministic, local rewrite of dictated text by mode.

#include "PostProcessing/AIFormatterEngine.hpp"

namespace sorvano {

class RuleBasedFormatterEngine final : public AIFormatterEngine {
public:
    std::string name() const override { return "rule-based"; }
    bool isAvailable() const override { return true; }
    /// Ignores the prompt (and the stop request: it never takes long); never fails.
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                         const std::optional<std::string>& customPrompt, std::stop_token cancel) const override;
    bool followsPrompt() const override { return false; }

    /// Fillers and repeated words removed, spacing and punctuation tidied, sentences capitalised and
    /// ended; a text the rules would leave empty comes back unchanged.
    static std::string normalizeSentenceCase(const std::string& text);
    static std::string makeEmail(const std::string& text);
    static std::string makeCodeComment(const std::string& text);
    static std::string makeBullets(const std::string& text);
    static std::string applyCustom(const std::string& text, const std::optional<std::string>& customPrompt);
};

}  // namespace sorvano
