#pragma once
// The small engines and the chain that puts one engine in front of another.

#include <memory>
#include <optional>
#include <string>

#include "PostProcessing/AIFormatterEngine.hpp"

namespace sorvano {

/// AI formatting switched off: never available, fails every request.
class NoOpFormatterEngine final : public AIFormatterEngine {
public:
    std::string name() const override { return "noop"; }
    bool isAvailable() const override { return false; }
    std::optional<std::string> availabilityReason() const override { return "disabled"; }
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                         const std::optional<std::string>& customPrompt, std::stop_token cancel) const override;
};

/// The in-process model slot of the chain. No in-process model exists in this build, so it is never
/// available, whatever model it is given.
class MLXNativeFormatterEngine final : public AIFormatterEngine {
public:
    /// The token limit is accepted for the chain's sake and not kept.
    MLXNativeFormatterEngine(std::string modelId, int64_t maxTokens);

    const std::string& modelId() const { return modelId_; }
    std::string name() const override { return "mlx-native"; }
    bool isAvailable() const override { return false; }
    std::optional<std::string> availabilityReason() const override {
        return "native MLX formatter unavailable in this build";
    }
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                         const std::optional<std::string>& customPrompt, std::stop_token cancel) const override;

private:
    std::string modelId_;
};

/// Asks the primary when it is available and the secondary when the primary is not or fails.
class FallbackFormatterEngine final : public AIFormatterEngine {
public:
    FallbackFormatterEngine(std::shared_ptr<const AIFormatterEngine> primary,
                            std::shared_ptr<const AIFormatterEngine> secondary);

    const AIFormatterEngine& primary() const { return *primary_; }
    const AIFormatterEngine& secondary() const { return *secondary_; }

    /// The two names joined by "+".
    std::string name() const override { return name_; }
    bool isAvailable() const override;
    /// Nothing while available; else the primary's reason, or the secondary's.
    std::optional<std::string> availabilityReason() const override;
    void warmup(std::stop_token cancel) const override;
    /// From the primary when it is available and answers, else from the secondary.
    EngineAnswer answer(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                        const std::optional<std::string>& customPrompt, std::stop_token cancel) const override;
    /// A failing primary is logged once and answered by the secondary, whose failure is the result.
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                         const std::optional<std::string>& customPrompt, std::stop_token cancel) const override;

private:
    std::string name_;
    std::shared_ptr<const AIFormatterEngine> primary_;
    std::shared_ptr<const AIFormatterEngine> secondary_;
};

}  // namespace sorvano
