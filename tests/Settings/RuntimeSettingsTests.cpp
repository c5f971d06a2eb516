/*
 * Checks how the streaming switch and the correction auto-learn threshold are resolved from an
 * environment map and a defaults store. An environment value that parses wins. Otherwise a stored
 * value decides. Only when nothing is stored does the built-in default apply: on for streaming, 3
 * for the threshold. Threshold values from either source are clamped to 2..8, and the persist
 * calls write through the same store.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/Settings/RuntimeSettings.hpp"

namespace sorvano {
namespace {

// " YES\n" reads as on, so whitespace is trimmed and case ignored, and "2" also reads as on.
// "enabled" and "" are not understood, so the stored false decides. Stored text "false" and
// "maybe" both give off, and a stored 1 gives on.
TEST(StreamingRuntimeSettings, EnvironmentThenStoreThenOn) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<DefaultsValue> stored;
        bool expected;
    };
    const Case cases[] = {
        {" YES\n", false, true},
        {"OFF", true, false},
        {"2", std::nullopt, true},
        {"enabled", false, false},
        {"", false, false},
        {std::nullopt, false, false},
        {std::nullopt, std::string("false"), false},
        {std::nullopt, std::string("maybe"), false},  // something is stored: its reading decides
        {std::nullopt, int64_t{1}, true},
        {std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        InMemoryUserDefaults store;
        if (c.stored) store.set(StreamingRuntimeSettings::defaultsKey, *c.stored);
        EnvironmentMap env;
        if (c.variable) env[StreamingRuntimeSettings::environmentKey] = *c.variable;
        EXPECT_EQ(StreamingRuntimeSettings::resolveEnabled(env, store), c.expected) << c.variable.value_or("(unset)");
    }
}

// "12" clamps to 8 and "-4" clamps to 2, and a leading "+" is accepted. "4.5" and a number too big
// for int64 are not understood, so the stored 7 or 4 decides. "five" falls to the stored 1, which
// clamps to 2. A stored 0 gives 2, not the default 3.
TEST(CorrectionLearningRuntimeSettings, EnvironmentThenStoreThenThreeAlwaysClamped) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<int64_t> stored;
        int64_t expected;
    };
    const Case cases[] = {
        {"12", std::nullopt, 8}, {"-4", std::nullopt, 2}, {" 5 \n", 7, 5}, {"+6", std::nullopt, 6},
        {"4.5", 7, 7},           {"five", 1, 2},          {"", std::nullopt, 3}, {"99999999999999999999", 4, 4},
        {std::nullopt, 0, 2},    {std::nullopt, 100, 8},  {std::nullopt, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        InMemoryUserDefaults store;
        if (c.stored) store.set(CorrectionLearningRuntimeSettings::defaultsKey, *c.stored);
        EnvironmentMap env;
        if (c.variable) env[CorrectionLearningRuntimeSettings::environmentKey] = *c.variable;
        EXPECT_EQ(CorrectionLearningRuntimeSettings::resolveThreshold(env, store), c.expected)
            << c.variable.value_or("(unset)");
    }
}

// Asking to persist 20 stores 8, so the store never holds a threshold outside the range that is
// read back.
TEST(CorrectionLearningRuntimeSettings, PersistStoresTheClampedValue) {
    InMemoryUserDefaults store;
    CorrectionLearningRuntimeSettings::persistThreshold(20, store);
    EXPECT_EQ(store.integerValue(CorrectionLearningRuntimeSettings::defaultsKey), 8);
    StreamingRuntimeSettings::persistEnabled(false, store);
    EXPECT_EQ(store.boolValue(StreamingRuntimeSettings::defaultsKey), false);
}

}  // namespace
}  // namespace sorvano
