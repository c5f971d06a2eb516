/*
 * Builds the formatter's engine chain and limits from an optional model identifier and an
 * environment map, reading each setting through integerSetting or environmentValue with a fixed
 * default. Building can start child processes, since a constructed MLXFormatterEngine resolves its
 * interpreter and probes for mlx_lm at once.
 */
#include "PostProcessing/FormatterFactory.hpp"

#include "PostProcessing/FormatterEngines.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/MLXFormatterEngine.hpp"
#include "PostProcessing/RuleBasedFormatterEngine.hpp"

namespace sorvano {
namespace {

// A missing key or a value that parseDecimalInteger rejects yields the fallback, so "abc" for
// SORVANO_MLX_MAX_TOKENS gives 256.
int64_t integerSetting(const EnvironmentMap& environment, const std::string& key, int64_t fallback) {
    auto value = environmentValue(environment, key);
    if (!value) return fallback;
    return parseDecimalInteger(*value).value_or(fallback);
}

}  // namespace

std::shared_ptr<const AIFormatterEngine> buildFormatterEngine(const std::optional<std::string>& formatterModelId,
                                                              const EnvironmentMap& environment) {
    const std::string python = environmentValue(environment, "SORVANO_MLX_PYTHON").value_or("/usr/bin/python3");
    const int64_t maxTokens = integerSetting(environment, "SORVANO_MLX_MAX_TOKENS", 256);
    auto rules = std::make_shared<RuleBasedFormatterEngine>();

    // The native engine is never available, so this chain in practice tries mlx_lm on the given
    // model and then the rules.
    if (formatterModelId && !formatterModelId->empty()) {
        auto mlx = std::make_shared<MLXFormatterEngine>(*formatterModelId, python, maxTokens, true);
        return std::make_shared<FallbackFormatterEngine>(
            std::make_shared<MLXNativeFormatterEngine>(*formatterModelId, maxTokens),
            std::make_shared<FallbackFormatterEngine>(std::move(mlx), std::move(rules)));
    }

    // Trimmed and lowercased first, so " MLX " selects the mlx branch.
    const std::string backend =
        asciiLowercase(trimmedText(environmentValue(environment, "SORVANO_AI_BACKEND").value_or("rule-based")));
    if (backend == "mlx") {
        // An unset model gives an empty identifier, which leaves the mlx_lm engine unavailable and
        // sends every request to the rules.
        auto model = environmentValue(environment, "SORVANO_MLX_MODEL").value_or("");
        return std::make_shared<FallbackFormatterEngine>(
            std::make_shared<MLXFormatterEngine>(model, python, maxTokens, true), std::move(rules));
    }
    if (backend == "noop" || backend == "none" || backend == "disabled") {
        return std::make_shared<NoOpFormatterEngine>();
    }
    // Also reached for the default "rule-based" and for any unknown value.
    return rules;
}

AIFormatterLimits buildFormatterLimits(const EnvironmentMap& environment) {
    return AIFormatterLimits(integerSetting(environment, "SORVANO_AI_MAX_INPUT_CHARS", 6000),
                             integerSetting(environment, "SORVANO_AI_MAX_OUTPUT_CHARS", 8000),
                             integerSetting(environment, "SORVANO_AI_MAX_CUSTOM_PROMPT_CHARS", 2000), 1200, 800, 2000);
}

std::shared_ptr<AIFormatter> buildAIFormatter(const std::optional<std::string>& formatterModelId,
                                              const EnvironmentMap& environment) {
    return std::make_shared<AIFormatter>(buildFormatterEngine(formatterModelId, environment), 2000,
                                         buildFormatterLimits(environment));
}

}  // namespace sorvano
