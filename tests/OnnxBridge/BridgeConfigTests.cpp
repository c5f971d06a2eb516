/*
 * Checks how the bridge's session-config builders read their settings from environment variables:
 * thread counts are parsed, clamped or fall back to a default, the CoreML switch accepts only
 * certain words, and the CoreML strings pass through verbatim. Each case sets a variable, or
 * unsets it for std::nullopt, through ScopedEnv. It then builds a fresh config, so every
 * expectation reflects only the variables in scope at that moment. The ASR builder
 * (make_asr_session_config) and the VAD builder (make_vad_session_config) are compared to show
 * they read separate variables and use separate limits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge_config.hpp"

using namespace sorvano::onnxbridge;
using sorvano::test::ScopedEnv;

namespace {

// One parse case: the variable's text, or nullopt for unset, and the thread count the ASR config
// must end up with.
struct ThreadCase {
    std::optional<std::string> text;
    int32_t expected;
};

}  // namespace

// Out-of-range numbers clamp to the range: "0", "-3" and huge negatives give 1, while "64" and
// huge positives give 16. Text that does not fully parse falls back to the default 2, as with
// "4x", "4 ", "abc" and the empty string. A leading space or plus sign is still accepted, so " 4"
// gives 4 and "+5" gives 5.
TEST(BridgeConfig, IntraOpThreadsParseClampAndFallBack) {
    const ThreadCase cases[] = {
        {std::nullopt, 2}, {"", 2}, {"0", 1}, {"-3", 1}, {"64", 16}, {"4x", 2}, {" 4", 4}, {"+5", 5},
        {"99999999999999999999", 16}, {"-99999999999999999999", 1}, {"abc", 2}, {"4 ", 2},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SORVANO_ORT_INTRA_OP_THREADS", c.text);
        EXPECT_EQ(make_asr_session_config().intra_op_threads, c.expected) << "text: " << c.text.value_or("<unset>");
    }
}

// With all three variables unset, one inter-op thread gives execution mode 0, the sequential mode.
TEST(BridgeConfig, AsrDefaultsAreTwoIntraOneInterSequentialWithoutCoreML) {
    ScopedEnv a("SORVANO_ORT_INTRA_OP_THREADS", std::nullopt), b("SORVANO_ORT_INTER_OP_THREADS", std::nullopt),
        c("SORVANO_ORT_COREML_ENABLED", std::nullopt);
    SessionConfig config = make_asr_session_config();
    EXPECT_EQ(config.intra_op_threads, 2);
    EXPECT_EQ(config.inter_op_threads, 1);
    EXPECT_FALSE(config.coreml_enabled);
    EXPECT_EQ(config.coreml_model_format, "MLProgram");
    EXPECT_EQ(config.coreml_compute_units, "ALL");
    EXPECT_EQ(config.coreml_require_static_input_shapes, "1");
    EXPECT_EQ(execution_mode_for(config), 0);
}

// The VAD builder clamps its own variables to 8 each. The ASR thread variable and the CoreML
// switch are set here only to show they do not leak into the VAD config.
TEST(BridgeConfig, VadThreadsHaveTheirOwnVariablesAndLimits) {
    ScopedEnv intra("SORVANO_ORT_VAD_INTRA_OP_THREADS", "12"), inter("SORVANO_ORT_VAD_INTER_OP_THREADS", "9");
    ScopedEnv asr("SORVANO_ORT_INTRA_OP_THREADS", "3"), coreml("SORVANO_ORT_COREML_ENABLED", "1");
    SessionConfig vad = make_vad_session_config();
    EXPECT_EQ(vad.intra_op_threads, 8);
    EXPECT_EQ(vad.inter_op_threads, 8);
    EXPECT_EQ(execution_mode_for(vad), 1) << "more than one inter-op thread runs in parallel mode";
    EXPECT_FALSE(vad.coreml_enabled) << "the VAD session never asks for CoreML";

    // Declared later in the same scope, these unset the VAD variables again, so the defaults of 1
    // and 1 and sequential mode show.
    ScopedEnv unsetIntra("SORVANO_ORT_VAD_INTRA_OP_THREADS", std::nullopt),
        unsetInter("SORVANO_ORT_VAD_INTER_OP_THREADS", std::nullopt);
    vad = make_vad_session_config();
    EXPECT_EQ(vad.intra_op_threads, 1);
    EXPECT_EQ(vad.inter_op_threads, 1);
    EXPECT_EQ(execution_mode_for(vad), 0);
}

// "ON" and "On" count as "on", so the words match regardless of case, but a leading space or any
// unlisted word disables CoreML.
TEST(BridgeConfig, CoreMLSwitchWordsAndVerbatimStrings) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"true", true},   {"ON", true},     {"On", true},   {"yes", true},   {"1", true},
        {"enable", false}, {"2", false},    {" on", false}, {"off", false},  {"", false},
        {std::nullopt, false},
    };
    for (const auto& [text, expected] : cases) {
        ScopedEnv env("SORVANO_ORT_COREML_ENABLED", text);
        EXPECT_EQ(make_asr_session_config().coreml_enabled, expected) << "text: " << text.value_or("<unset>");
    }
    // The model format keeps its surrounding spaces, while an empty compute-units value falls back
    // to "ALL".
    ScopedEnv format("SORVANO_ORT_COREML_MODEL_FORMAT", " NeuralNetwork "), units("SORVANO_ORT_COREML_COMPUTE_UNITS", ""),
        shapes("SORVANO_ORT_COREML_REQUIRE_STATIC_INPUT_SHAPES", "0");
    SessionConfig config = make_asr_session_config();
    EXPECT_EQ(config.coreml_model_format, " NeuralNetwork ");
    EXPECT_EQ(config.coreml_compute_units, "ALL") << "the empty text counts as absent";
    EXPECT_EQ(config.coreml_require_static_input_shapes, "0");
}
