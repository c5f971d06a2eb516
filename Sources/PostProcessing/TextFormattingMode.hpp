#pragma once
// How finished text is shaped, and the three switches that govern post-processing as a whole.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

/// Declaration order is the order every picker lists the modes in.
enum class TextFormattingMode { raw, clean, email, code, bullets, custom };

/// The raw value: the stored and exported form of a mode, and its identifier in lists.
std::string_view rawValue(TextFormattingMode mode);
/// The label shown in pickers, lists and status texts.
std::string_view displayName(TextFormattingMode mode);
/// Exactly the six raw values, case-sensitively; anything else is no mode.
std::optional<TextFormattingMode> textFormattingModeFromRawValue(std::string_view raw);
/// The six modes in declaration order.
const std::array<TextFormattingMode, 6>& allTextFormattingModes();

/// JSON form: the raw value as a single string. Reading anything else throws nlohmann::json::type_error.
void to_json(nlohmann::json& json, const TextFormattingMode& mode);
void from_json(const nlohmann::json& json, TextFormattingMode& mode);

/// Key names and resolvers of the post-processing switch, the AI-formatting switch and the default
/// mode. An environment value that parses wins over the stored value, which wins over the default.
/// Stateless: callable from any thread.
struct PostProcessingRuntimeSettings {
    PostProcessingRuntimeSettings() = delete;

    static inline const std::string postProcessingEnvironmentKey = "SORVANO_POST_PROCESSING_ENABLED";
    static inline const std::string aiFormattingEnvironmentKey = "SORVANO_AI_FORMATTING_ENABLED";
    static inline const std::string modeEnvironmentKey = "SORVANO_FORMATTING_MODE";
    static inline const std::string postProcessingDefaultsKey = "sorvano.postprocessing.enabled";
    static inline const std::string aiFormattingDefaultsKey = "sorvano.aiFormatting.enabled";
    static inline const std::string modeDefaultsKey = "sorvano.formatting.mode";

    /// Default true.
    static bool resolvePostProcessingEnabled(const EnvironmentMap& environment, const UserDefaults& userDefaults);
    /// Default false.
    static bool resolveAIFormattingEnabled(const EnvironmentMap& environment, const UserDefaults& userDefaults);
    /// The environment value is lower-cased (not trimmed); the stored text is taken exactly. Default raw.
    static TextFormattingMode resolveDefaultMode(const EnvironmentMap& environment, const UserDefaults& userDefaults);

    static void persistPostProcessingEnabled(bool enabled, UserDefaults& userDefaults);
    static void persistAIFormattingEnabled(bool enabled, UserDefaults& userDefaults);
    static void persistDefaultMode(TextFormattingMode mode, UserDefaults& userDefaults);
};

}  // namespace sorvano
