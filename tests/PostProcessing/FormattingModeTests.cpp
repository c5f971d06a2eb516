/*
 * Checks how TextFormattingMode maps to its picker order, raw strings, display labels and JSON,
 * and how PostProcessingRuntimeSettings resolves two on/off switches and the default mode from an
 * environment map layered over stored defaults. Each resolver case builds a fresh environment and
 * InMemoryUserDefaults, fills in only the inputs that are present, and compares the resolved
 * value. The last test writes through the persist functions and reads the values back through both
 * the resolvers and the raw defaults keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PostProcessing/TextFormattingMode.hpp"

namespace sorvano {
namespace {

using Settings = PostProcessingRuntimeSettings;

TEST(TextFormattingMode, CasesInPickerOrderWithRawValuesAndLabels) {
    // Order matters here: index i of allTextFormattingModes() must hold the i-th row. Each row
    // also checks that its raw value parses back to the same mode.
    const std::vector<std::tuple<TextFormattingMode, std::string, std::string>> expected{
        {TextFormattingMode::raw, "raw", "Raw"},
        {TextFormattingMode::clean, "clean", "Clean"},
        {TextFormattingMode::email, "email", "Email"},
        {TextFormattingMode::code, "code", "Code Comment"},
        {TextFormattingMode::bullets, "bullets", "Bullet Points"},
        {TextFormattingMode::custom, "custom", "Custom Prompt"},
    };
    ASSERT_EQ(allTextFormattingModes().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        auto [mode, raw, label] = expected[i];
        EXPECT_EQ(allTextFormattingModes()[i], mode);
        EXPECT_EQ(rawValue(mode), raw);
        EXPECT_EQ(displayName(mode), label);
        EXPECT_EQ(textFormattingModeFromRawValue(raw), mode);
    }
}

TEST(TextFormattingMode, RawValueLookupIsExact) {
    // A change of case, surrounding spaces, an empty string and a near miss such as bullet all
    // fail, so the lookup does no trimming or case folding.
    for (std::string text : {"Clean", " clean", "clean ", "", "CODE", "bullet"}) {
        EXPECT_EQ(textFormattingModeFromRawValue(text), std::nullopt) << text;
    }
}

TEST(TextFormattingMode, JsonIsTheRawValueAndUnknownValuesFail) {
    nlohmann::json json = TextFormattingMode::bullets;
    EXPECT_EQ(json.dump(), "\"bullets\"");
    EXPECT_EQ(nlohmann::json("email").get<TextFormattingMode>(), TextFormattingMode::email);
    // Decoding uses the same exact lookup, so a wrong-case string and a non-string both raise
    // type_error instead of producing some default mode.
    EXPECT_THROW(nlohmann::json("Email").get<TextFormattingMode>(), nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json(3).get<TextFormattingMode>(), nlohmann::json::type_error);
}

// One resolver case. An absent optional leaves the environment key or the stored value unset.
struct SwitchCase {
    std::optional<std::string> environment;
    std::optional<DefaultsValue> stored;
    bool expected;
};

void checkSwitch(const std::vector<SwitchCase>& cases, const std::string& environmentKey, const std::string& defaultsKey,
                 bool (*resolve)(const EnvironmentMap&, const UserDefaults&)) {
    // Each case starts from an empty environment and empty defaults, so nothing carries over
    // between cases. The streamed value names the failing case, with <absent> when there is no
    // environment entry.
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        EnvironmentMap env;
        if (c.environment) env[environmentKey] = *c.environment;
        if (c.stored) defaults.set(defaultsKey, *c.stored);
        EXPECT_EQ(resolve(env, defaults), c.expected) << (c.environment ? *c.environment : "<absent>");
    }
}

TEST(PostProcessingRuntimeSettings, PostProcessingSwitch) {
    // The switch is on by default. A recognised environment word wins after trimming and case
    // folding, so " Off\n" turns it off even over a stored true. Unrecognised text, including an
    // empty string, defers to the stored value. A stored string such as "no" also turns it off.
    const std::vector<SwitchCase> cases{
        {std::nullopt, std::nullopt, true},
        {" Off\n", true, false},
        {" Off\n", std::nullopt, false},
        {"maybe", std::nullopt, true},
        {"maybe", false, false},
        {"", std::nullopt, true},
        {"", false, false},
        {"1", false, true},
        {std::nullopt, false, false},
        {std::nullopt, std::string("no"), false},
    };
    checkSwitch(cases, Settings::postProcessingEnvironmentKey, Settings::postProcessingDefaultsKey,
                Settings::resolvePostProcessingEnabled);
}

TEST(PostProcessingRuntimeSettings, AIFormattingSwitch) {
    // This switch is off by default, the reverse of the post-processing switch. "YES" and
    // tab-padded "on" enable it over a stored false, while "sure" is ignored and the stored true
    // decides.
    const std::vector<SwitchCase> cases{
        {std::nullopt, std::nullopt, false},
        {"YES", false, true},
        {"\ton ", std::nullopt, true},
        {"sure", true, true},
        {"off", true, false},
        {std::nullopt, true, true},
    };
    checkSwitch(cases, Settings::aiFormattingEnvironmentKey, Settings::aiFormattingDefaultsKey,
                Settings::resolveAIFormattingEnabled);
}

TEST(PostProcessingRuntimeSettings, DefaultMode) {
    struct Case {
        std::optional<std::string> environment;
        std::optional<DefaultsValue> stored;
        TextFormattingMode expected;
    };
    // The environment value is case-folded but not trimmed. "EMAIL" wins over a stored code, yet "
    // email" is unrecognised, so the stored bullets apply. Stored values must match a raw value
    // exactly, so "Clean" and an integer both fall back to raw.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, TextFormattingMode::raw},
        {"EMAIL", std::string("code"), TextFormattingMode::email},
        {" email", std::string("bullets"), TextFormattingMode::bullets},
        {" email", std::nullopt, TextFormattingMode::raw},
        {std::nullopt, std::string("Clean"), TextFormattingMode::raw},
        {std::nullopt, std::string("clean"), TextFormattingMode::clean},
        {std::nullopt, int64_t{3}, TextFormattingMode::raw},
        {"nonsense", std::string("custom"), TextFormattingMode::custom},
    };
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        EnvironmentMap env;
        if (c.environment) env[Settings::modeEnvironmentKey] = *c.environment;
        if (c.stored) defaults.set(Settings::modeDefaultsKey, *c.stored);
        EXPECT_EQ(Settings::resolveDefaultMode(env, defaults), c.expected)
            << (c.environment ? *c.environment : "<absent>");
    }
}

TEST(PostProcessingRuntimeSettings, PersistedValuesReadBack) {
    InMemoryUserDefaults defaults;
    // Persisted values land under the literal keys checked below, as a raw string and as booleans,
    // and they resolve back when the environment is empty.
    Settings::persistDefaultMode(TextFormattingMode::code, defaults);
    EXPECT_EQ(defaults.stringValue("sorvano.formatting.mode"), "code");
    EXPECT_EQ(Settings::resolveDefaultMode({}, defaults), TextFormattingMode::code);

    Settings::persistPostProcessingEnabled(false, defaults);
    Settings::persistAIFormattingEnabled(true, defaults);
    EXPECT_FALSE(Settings::resolvePostProcessingEnabled({}, defaults));
    EXPECT_TRUE(Settings::resolveAIFormattingEnabled({}, defaults));
    EXPECT_EQ(defaults.boolValue("sorvano.postprocessing.enabled"), false);
    EXPECT_EQ(defaults.boolValue("sorvano.aiFormatting.enabled"), true);
}

}  // namespace
}  // namespace sorvano
