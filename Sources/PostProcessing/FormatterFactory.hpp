#pragma once
// Chooses the AI formatter's engine chain and limits from the selected formatter model and the
// process environment. Pure apart from the short child processes an mlx_lm engine runs when built.

#include <memory>
#include <optional>
#include <string>

#include "PostProcessing/AIFormatter.hpp"
#include "PostProcessing/AIFormatterEngine.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

/// With a non-empty hub model identifier: mlx-native, then mlx_lm on that model, then the rules.
/// Otherwise SORVANO_AI_BACKEND decides: "mlx" (mlx_lm on SORVANO_MLX_MODEL, then the rules),
/// "noop"/"none"/"disabled" (formatting off), anything else the rules alone. The interpreter is
/// SORVANO_MLX_PYTHON (default "/usr/bin/python3"), the token limit SORVANO_MLX_MAX_TOKENS (256).
std::shared_ptr<const AIFormatterEngine> buildFormatterEngine(const std::optional<std::string>& formatterModelId,
                                                              const EnvironmentMap& environment);

/// SORVANO_AI_MAX_INPUT_CHARS (6000), SORVANO_AI_MAX_OUTPUT_CHARS (8000),
/// SORVANO_AI_MAX_CUSTOM_PROMPT_CHARS (2000); context 1200, previous insertion 800, prompt 2000.
AIFormatterLimits buildFormatterLimits(const EnvironmentMap& environment);

/// The formatter over buildFormatterEngine() and buildFormatterLimits(), with a 2000 ms time-out.
/// May run the interpreter's module probe: keep it off the GUI thread where it can wait.
std::shared_ptr<AIFormatter> buildAIFormatter(const std::optional<std::string>& formatterModelId,
                                              const EnvironmentMap& environment);

}  // namespace sorvano
