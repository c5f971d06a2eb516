/*
 * Maps each formatting mode to its stored raw value and its shown label through one table indexed
 * by the enum's value, converts modes to and from JSON strings, and resolves and stores the three
 * post-processing switches. Each resolver tries the environment first, then the user defaults,
 * then a fixed default. The two boolean switches share resolveSwitch, while the mode resolver
 * lower-cases environment text but compares stored text exactly. The persist functions write the
 * same defaults keys that the resolvers read.
 */
#include "PostProcessing/TextFormattingMode.hpp"

#include <nlohmann/json.hpp>

#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {
namespace {

struct ModeNames {
    TextFormattingMode mode;
    std::string_view raw;
    std::string_view display;
};

// Entries follow the enum's declaration order, so namesOf can index by the enum value; reordering
// one without the other would pair a mode with another mode's names.
constexpr std::array<ModeNames, 6> kModes{{
    {TextFormattingMode::raw, "raw", "Raw"},
    {TextFormattingMode::clean, "clean", "Clean"},
    {TextFormattingMode::email, "email", "Email"},
    {TextFormattingMode::code, "code", "Code Comment"},
    {TextFormattingMode::bullets, "bullets", "Bullet Points"},
    {TextFormattingMode::custom, "custom", "Custom Prompt"},
}};

// at() throws std::out_of_range for a value outside 0 to 5, such as an integer cast into the enum.
const ModeNames& namesOf(TextFormattingMode mode) { return kModes.at(static_cast<size_t>(mode)); }

/// Unicode white space is trimmed before the shared switch words are matched.
std::optional<bool> parseBool(std::string_view text) { return parseSwitch(trimmedText(text)); }

// An environment value that does not parse, say "maybe", falls through to the stored value rather
// than straight to the fallback.
bool resolveSwitch(const EnvironmentMap& environment, const UserDefaults& userDefaults,
                   const std::string& environmentKey, const std::string& defaultsKey, bool fallback) {
    if (auto value = environmentValue(environment, environmentKey)) {
        if (auto parsed = parseBool(*value)) return *parsed;
    }
    // A key that is present but does not read as a bool gives false, not the fallback, so a stored
    // string turns even the default-true post-processing switch off.
    if (userDefaults.contains(defaultsKey)) return userDefaults.boolValue(defaultsKey).value_or(false);
    return fallback;
}

}  // namespace

std::string_view rawValue(TextFormattingMode mode) { return namesOf(mode).raw; }

std::string_view displayName(TextFormattingMode mode) { return namesOf(mode).display; }

// A linear scan over the six entries with exact, case-sensitive comparison: "Clean" finds nothing.
std::optional<TextFormattingMode> textFormattingModeFromRawValue(std::string_view raw) {
    for (const auto& entry : kModes) {
        if (entry.raw == raw) return entry.mode;
    }
    return std::nullopt;
}

const std::array<TextFormattingMode, 6>& allTextFormattingModes() {
    static const std::array<TextFormattingMode, 6> modes{
        TextFormattingMode::raw,  TextFormattingMode::clean,   TextFormattingMode::email,
        TextFormattingMode::code, TextFormattingMode::bullets, TextFormattingMode::custom};
    return modes;
}

void to_json(nlohmann::json& json, const TextFormattingMode& mode) { json = std::string(rawValue(mode)); }

// A non-string and an unknown string both throw type_error 302, the same error nlohmann raises for
// a value of the wrong type, so one catch covers both.
void from_json(const nlohmann::json& json, TextFormattingMode& mode) {
    if (!json.is_string()) {
        throw nlohmann::json::type_error::create(302, "formatting mode must be a string", &json);
    }
    auto parsed = textFormattingModeFromRawValue(json.get_ref<const std::string&>());
    if (!parsed) throw nlohmann::json::type_error::create(302, "unknown formatting mode", &json);
    mode = *parsed;
}

bool PostProcessingRuntimeSettings::resolvePostProcessingEnabled(const EnvironmentMap& environment,
                                                                 const UserDefaults& userDefaults) {
    return resolveSwitch(environment, userDefaults, postProcessingEnvironmentKey, postProcessingDefaultsKey, true);
}

bool PostProcessingRuntimeSettings::resolveAIFormattingEnabled(const EnvironmentMap& environment,
                                                               const UserDefaults& userDefaults) {
    return resolveSwitch(environment, userDefaults, aiFormattingEnvironmentKey, aiFormattingDefaultsKey, false);
}

TextFormattingMode PostProcessingRuntimeSettings::resolveDefaultMode(const EnvironmentMap& environment,
                                                                     const UserDefaults& userDefaults) {
    // For example, "CODE" lower-cases to "code" and selects the code mode, while " code" with a
    // leading space matches nothing and falls through to the stored value.
    if (auto value = environmentValue(environment, modeEnvironmentKey)) {
        // Only ASCII letters can lower-case into a raw value, so ASCII lower-casing decides the same.
        if (auto mode = textFormattingModeFromRawValue(asciiLowercase(*value))) return *mode;
    }
    // Only a stored string is considered; a stored number or bool, or an unknown string, leaves
    // the default raw.
    if (auto stored = userDefaults.object(modeDefaultsKey)) {
        if (const auto* text = std::get_if<std::string>(&*stored)) {
            if (auto mode = textFormattingModeFromRawValue(*text)) return *mode;
        }
    }
    return TextFormattingMode::raw;
}

void PostProcessingRuntimeSettings::persistPostProcessingEnabled(bool enabled, UserDefaults& userDefaults) {
    userDefaults.set(postProcessingDefaultsKey, enabled);
}

void PostProcessingRuntimeSettings::persistAIFormattingEnabled(bool enabled, UserDefaults& userDefaults) {
    userDefaults.set(aiFormattingDefaultsKey, enabled);
}

void PostProcessingRuntimeSettings::persistDefaultMode(TextFormattingMode mode, UserDefaults& userDefaults) {
    // The raw value is stored, and resolveDefaultMode compares stored text exactly, so what is
    // written here reads back as the same mode.
    userDefaults.set(modeDefaultsKey, std::string(rawValue(mode)));
}

}  // namespace sorvano
