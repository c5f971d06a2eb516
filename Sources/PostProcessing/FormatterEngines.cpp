/*
 * Two engines that are never available answer every request with backendUnavailable, and a
 * fallback chain puts one engine before another. The chain asks its primary only while that engine
 * reports itself available. It catches any exception the primary throws, logs it under "LLM" with
 * its diagnostic, and passes the same request on to the secondary, whose exceptions reach the
 * caller unchanged. A secondary may itself be a chain, so a request walks a nested chain from the
 * front until one engine answers.
 */
#include "PostProcessing/FormatterEngines.hpp"

#include "Shared/Logger.hpp"

namespace sorvano {

std::string NoOpFormatterEngine::generate(const std::string&, const std::string&, TextFormattingMode,
                                          const std::optional<std::string>&, std::stop_token) const {
    throw AIFormatterError::backendUnavailable();
}

MLXNativeFormatterEngine::MLXNativeFormatterEngine(std::string modelId, int64_t /*maxTokens*/)
    : modelId_(std::move(modelId)) {}

std::string MLXNativeFormatterEngine::generate(const std::string&, const std::string&, TextFormattingMode,
                                               const std::optional<std::string>&, std::stop_token) const {
    throw AIFormatterError::backendUnavailable();
}

// name_ is declared before primary_ and secondary_, so it is built from the parameters before they
// are moved; both pointers are dereferenced here and must be non-null.
FallbackFormatterEngine::FallbackFormatterEngine(std::shared_ptr<const AIFormatterEngine> primary,
                                                 std::shared_ptr<const AIFormatterEngine> secondary)
    : name_(primary->name() + "+" + secondary->name()), primary_(std::move(primary)), secondary_(std::move(secondary)) {}

bool FallbackFormatterEngine::isAvailable() const { return primary_->isAvailable() || secondary_->isAvailable(); }

std::optional<std::string> FallbackFormatterEngine::availabilityReason() const {
    if (isAvailable()) return std::nullopt;
    if (auto reason = primary_->availabilityReason()) return reason;
    return secondary_->availabilityReason();
}

// A primary warmup that succeeds ends the call; a failing or unavailable primary leaves the warmup
// to the secondary.
void FallbackFormatterEngine::warmup(std::stop_token cancel) const {
    if (primary_->isAvailable()) {
        try {
            primary_->warmup(cancel);
            return;
        } catch (...) {
            Log::warning("LLM", "primary warmup failed (" + primary_->name() +
                                    "): " + formatterErrorDiagnostic(std::current_exception()));
        }
    }
    secondary_->warmup(cancel);
}

std::string FallbackFormatterEngine::generate(const std::string& text, const std::string& prompt,
                                              TextFormattingMode mode, const std::optional<std::string>& customPrompt,
                                              std::stop_token cancel) const {
    // Delegates to answer so that trying the primary, and logging its failure, happen in one
    // place.
    return answer(text, prompt, mode, customPrompt, cancel).text;
}

EngineAnswer FallbackFormatterEngine::answer(const std::string& text, const std::string& prompt,
                                             TextFormattingMode mode, const std::optional<std::string>& customPrompt,
                                             std::stop_token cancel) const {
    if (primary_->isAvailable()) {
        try {
            return primary_->answer(text, prompt, mode, customPrompt, cancel);
        } catch (...) {
            Log::warning("LLM", "primary backend '" + primary_->name() + "' failed, falling back: " +
                                    formatterErrorDiagnostic(std::current_exception()));
        }
    }
    return secondary_->answer(text, prompt, mode, customPrompt, cancel);
}

}  // namespace sorvano
