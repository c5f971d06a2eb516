/*
 * Checks the text formatter engines, the fallback chain that links them, and the factory that
 * builds them from environment settings. A scripted fake engine drives the chain's logic: its
 * availability, answer and captured arguments are set per test. The chain tries its primary engine
 * and turns to its secondary when the primary is unavailable or throws. The factory tests pass
 * environment maps to buildFormatterEngine and walk the resulting chain with dynamic casts to
 * check each stage's settings. Most cases set a nonexistent Python path, so the MLX stage stays
 * unavailable and the results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "PostProcessing/FormatterEngines.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "PostProcessing/MLXFormatterEngine.hpp"
#include "PostProcessing/RuleBasedFormatterEngine.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

/// A fake engine for the chain's logic; the chain with real child processes is tested with the
/// mlx_lm engine.
class FakeEngine final : public AIFormatterEngine {
public:
    // Without an answer the engine throws processFailed from both warmup and generate, which is
    // how tests script a failing stage. Availability and reason are reported as given, independent
    // of the answer.
    FakeEngine(std::string name, bool available, std::optional<std::string> reason = std::nullopt,
               std::optional<std::string> answer = std::nullopt)
        : name_(std::move(name)), available_(available), reason_(std::move(reason)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    bool isAvailable() const override { return available_; }
    std::optional<std::string> availabilityReason() const override { return reason_; }
    void warmup(std::stop_token) const override {
        ++warmups;
        if (!answer_) throw AIFormatterError::processFailed(name_ + " cannot warm up");
    }
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                         const std::optional<std::string>& customPrompt, std::stop_token) const override {
        ++calls;
        // Records every argument joined by '|', with '-' for an absent custom prompt, so one
        // string comparison proves the chain forwarded text, prompt, mode and custom prompt
        // unchanged.
        seen = text + "|" + prompt + "|" + std::string(rawValue(mode)) + "|" + customPrompt.value_or("-");
        if (!answer_) throw AIFormatterError::processFailed(name_ + " broke");
        return *answer_;
    }
    // The counters and the captured string are mutable because the overridden methods are const.
    mutable int calls = 0;
    mutable int warmups = 0;
    mutable std::string seen;

private:
    std::string name_;
    bool available_;
    std::optional<std::string> reason_;
    std::optional<std::string> answer_;
};

// Counts overlapping matches, since each search restarts one character after the previous hit:
// "aaa" with needle "aa" gives 2.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Both engines report themselves unavailable and accept warmup, but every generate call must throw
// backendUnavailable; the loop fails the test if either returns a string instead.
TEST(FormatterEngines, NoOpAndNativeAreNeverAvailable) {
    NoOpFormatterEngine noop;
    EXPECT_EQ(noop.name(), "noop");
    EXPECT_FALSE(noop.isAvailable());
    EXPECT_EQ(noop.availabilityReason(), "disabled");
    EXPECT_NO_THROW(noop.warmup({}));

    MLXNativeFormatterEngine native("org/model", 256);
    EXPECT_EQ(native.name(), "mlx-native");
    EXPECT_EQ(native.modelId(), "org/model");
    EXPECT_FALSE(native.isAvailable());
    EXPECT_EQ(native.availabilityReason(), "native MLX formatter unavailable in this build");
    EXPECT_NO_THROW(native.warmup({}));

    for (const AIFormatterEngine* engine : std::initializer_list<const AIFormatterEngine*>{&noop, &native}) {
        try {
            engine->generate("t", "p", TextFormattingMode::clean, std::nullopt, {});
            ADD_FAILURE() << engine->name() << " answered";
        } catch (const AIFormatterError& error) {
            EXPECT_EQ(error.kind(), AIFormatterError::Kind::backendUnavailable);
            EXPECT_EQ(error.message(), "formatter backend unavailable");
            EXPECT_EQ(error.errorDomain(), "AIFormatterError");
            EXPECT_EQ(error.errorCase(), "backendUnavailable");
        }
    }
}

TEST(FormatterEngines, ErrorMessagesAndDiagnostics) {
    EXPECT_EQ(AIFormatterError::invalidConfiguration("x").message(), "invalid formatter configuration: x");
    EXPECT_EQ(AIFormatterError::processFailed("boom").message(), "formatter process failed: boom");
    EXPECT_EQ(AIFormatterError::timedOut().message(), "formatter timed out");
    // A diagnostic description names the error case and, when the error carries text, quotes it
    // with backslashes and tabs escaped, as the next check expects.
    EXPECT_EQ(AIFormatterError::timedOut().diagnosticDescription(), "timedOut");
    EXPECT_EQ(AIFormatterError::invalidConfiguration("a\\b\t").diagnosticDescription(),
              "invalidConfiguration(\"a\\\\b\\t\")");
    // For an exception outside AIFormatterError, the diagnostic is expected to be its what() text.
    EXPECT_EQ(formatterErrorDiagnostic(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
}

TEST(FallbackFormatterEngine, AvailabilityAndNames) {
    auto up = std::make_shared<FakeEngine>("up", true, std::nullopt, "ok");
    auto downA = std::make_shared<FakeEngine>("a", false, "reason a");
    auto downB = std::make_shared<FakeEngine>("b", false, "reason b");
    auto downSilent = std::make_shared<FakeEngine>("s", false);

    // The chain's name joins both child names with '+'. Its reason is the first reason present, so
    // a silent primary yields the secondary's reason. Any available child makes the chain
    // available, with no reason.
    FallbackFormatterEngine both(downA, downB);
    EXPECT_EQ(both.name(), "a+b");
    EXPECT_FALSE(both.isAvailable());
    EXPECT_EQ(both.availabilityReason(), "reason a");
    EXPECT_EQ(FallbackFormatterEngine(downSilent, downB).availabilityReason(), "reason b");
    EXPECT_TRUE(FallbackFormatterEngine(downA, up).isAvailable());
    EXPECT_EQ(FallbackFormatterEngine(downA, up).availabilityReason(), std::nullopt);
    EXPECT_TRUE(FallbackFormatterEngine(up, downA).isAvailable());
}

// The primary is available but has no answer, so each generate throws and is expected to be logged
// once per call, giving exactly two log lines for two calls.
TEST(FallbackFormatterEngine, FailingPrimaryIsLoggedOncePerCallAndTheSecondaryAnswers) {
    ScopedLogCapture log;
    auto primary = std::make_shared<FakeEngine>("mlx", true);
    auto secondary = std::make_shared<FakeEngine>("rule-based", true, std::nullopt, "from secondary");
    FallbackFormatterEngine chain(primary, secondary);

    EXPECT_EQ(chain.generate("text", "prompt", TextFormattingMode::custom, "cp", {}), "from secondary");
    EXPECT_EQ(chain.generate("text", "prompt", TextFormattingMode::custom, "cp", {}), "from secondary");
    EXPECT_EQ(occurrences(log.text(), "[LLM] primary backend 'mlx' failed, falling back: processFailed(\"mlx broke\")"),
              2u);
    EXPECT_EQ(secondary->seen, "text|prompt|custom|cp");  // arguments passed on unchanged

    // A failing primary warmup is logged, and the secondary is still warmed exactly once.
    chain.warmup({});
    EXPECT_TRUE(log.contains("[LLM] primary warmup failed (mlx): processFailed(\"mlx cannot warm up\")"));
    EXPECT_EQ(secondary->warmups, 1);
}

TEST(FallbackFormatterEngine, UnavailablePrimaryIsSkippedSilently) {
    ScopedLogCapture log;
    auto primary = std::make_shared<FakeEngine>("native", false, "off", "never");
    auto failingSecondary = std::make_shared<FakeEngine>("second", false);
    FallbackFormatterEngine chain(primary, failingSecondary);

    // The secondary is asked without checking its availability, and its failure is the result.
    EXPECT_THROW(chain.generate("t", "p", TextFormattingMode::clean, std::nullopt, {}), AIFormatterError);
    EXPECT_THROW(chain.warmup({}), AIFormatterError);
    // Because it is unavailable, the primary is neither warmed nor asked, and skipping it leaves
    // nothing in the log.
    EXPECT_EQ(primary->calls, 0);
    EXPECT_EQ(primary->warmups, 0);
    EXPECT_EQ(failingSecondary->calls, 1);
    EXPECT_EQ(log.text(), "");
}

// A dynamic_cast on a reference throws std::bad_cast if the engine is not a
// FallbackFormatterEngine, so a chain of the wrong shape fails the test by exception.
const AIFormatterEngine& primaryOf(const AIFormatterEngine& engine) {
    return dynamic_cast<const FallbackFormatterEngine&>(engine).primary();
}
const AIFormatterEngine& secondaryOf(const AIFormatterEngine& engine) {
    return dynamic_cast<const FallbackFormatterEngine&>(engine).secondary();
}

// The backend setting is expected to be trimmed and matched case-insensitively. "none", "noop" and
// "disabled" give the no-op engine, and "mlx" puts MLX before the rules. An absent, empty or
// unknown value gives the rules alone. Each case runs with no model id and with an empty one,
// which must behave the same.
TEST(FormatterFactory, ChainByBackendSetting) {
    const EnvironmentMap missingPython{{"SORVANO_MLX_PYTHON", "/nonexistent/python3"}};
    struct Case {
        std::optional<std::string> backend;
        std::string name;
    };
    const std::vector<Case> cases{
        {std::nullopt, "rule-based"}, {" NONE ", "noop"},          {"noop", "noop"},
        {"Disabled\n", "noop"},       {"mlx", "mlx+rule-based"},   {"\tMLX ", "mlx+rule-based"},
        {"llama", "rule-based"},      {"", "rule-based"},
    };
    for (const auto& c : cases) {
        auto env = missingPython;
        if (c.backend) env["SORVANO_AI_BACKEND"] = *c.backend;
        EXPECT_EQ(buildFormatterEngine(std::nullopt, env)->name(), c.name) << c.backend.value_or("<absent>");
        EXPECT_EQ(buildFormatterEngine(std::string(), env)->name(), c.name) << "empty model id";
    }
}

// A selected model overrides both the noop backend setting and SORVANO_MLX_MODEL. It builds native
// MLX, then subprocess MLX, then rules, nested as primary and secondary pairs.
TEST(FormatterFactory, SelectedModelBuildsTheThreeStageChain) {
    EnvironmentMap env{{"SORVANO_MLX_PYTHON", "/nonexistent/python3"},
                       {"SORVANO_AI_BACKEND", "noop"},
                       {"SORVANO_MLX_MODEL", "ignored"},
                       {"SORVANO_MLX_MAX_TOKENS", "10"}};
    auto engine = buildFormatterEngine(std::string("org/formatter-model"), env);
    EXPECT_EQ(engine->name(), "mlx-native+mlx+rule-based");
    EXPECT_TRUE(engine->isAvailable());
    EXPECT_EQ(engine->availabilityReason(), std::nullopt);
    EXPECT_EQ(dynamic_cast<const MLXNativeFormatterEngine&>(primaryOf(*engine)).modelId(), "org/formatter-model");
    // The outer chain's secondary is itself a fallback chain, whose primary is the subprocess MLX
    // engine.
    const auto& mlx = dynamic_cast<const MLXFormatterEngine&>(primaryOf(secondaryOf(*engine)));
    EXPECT_EQ(mlx.modelIdentifier(), "org/formatter-model");
    // A max-token setting of 10 is expected to read back as 32.
    EXPECT_EQ(mlx.maxTokens(), 32);
    EXPECT_EQ(mlx.availabilityReason(), "python executable not found: /nonexistent/python3");
    EXPECT_EQ(secondaryOf(secondaryOf(*engine)).name(), "rule-based");

    // Requests skip the two missing stages and come back from the rules.
    EXPECT_EQ(engine->generate("hello world", "p", TextFormattingMode::clean, std::nullopt, {}), "Hello world.");
}

// Model ids are trimmed. A non-numeric max-token value keeps the 256 default, while a leading '+'
// is accepted.
TEST(FormatterFactory, MlxBackendSettings) {
    struct Case {
        EnvironmentMap env;
        std::string model;
        int64_t maxTokens;
        std::string reason;
    };
    const std::vector<Case> cases{
        {{{"SORVANO_AI_BACKEND", "mlx"}, {"SORVANO_MLX_PYTHON", "/nonexistent/py"}},
         "",
         256,
         "missing model identifier"},
        {{{"SORVANO_AI_BACKEND", "mlx"},
          {"SORVANO_MLX_PYTHON", "/nonexistent/py"},
          {"SORVANO_MLX_MODEL", " org/m "},
          {"SORVANO_MLX_MAX_TOKENS", "lots"}},
         "org/m",
         256,
         "python executable not found: /nonexistent/py"},
        {{{"SORVANO_AI_BACKEND", "mlx"},
          {"SORVANO_MLX_PYTHON", "/nonexistent/py"},
          {"SORVANO_MLX_MODEL", "m"},
          {"SORVANO_MLX_MAX_TOKENS", "+512"}},
         "m",
         512,
         "python executable not found: /nonexistent/py"},
    };
    for (const auto& c : cases) {
        auto engine = buildFormatterEngine(std::nullopt, c.env);
        const auto& mlx = dynamic_cast<const MLXFormatterEngine&>(primaryOf(*engine));
        EXPECT_EQ(mlx.modelIdentifier(), c.model);
        EXPECT_EQ(mlx.maxTokens(), c.maxTokens);
        EXPECT_EQ(mlx.availabilityReason(), c.reason);
        // The chain counts as available even though its MLX stage reports a reason, because the
        // rule-based secondary can answer.
        EXPECT_TRUE(engine->isAvailable());
    }
}

TEST(FormatterFactory, WithoutMlxLmTheDefaultInterpreterFallsBackToTheRules) {
    // Without SORVANO_MLX_PYTHON, the interpreter defaults to /usr/bin/python3. The test skips
    // where that file is absent or where mlx_lm is installed, since it covers only the case where
    // the module is missing.
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    ScopedLogCapture log;
    auto engine = buildFormatterEngine(std::nullopt, {{"SORVANO_AI_BACKEND", "mlx"}, {"SORVANO_MLX_MODEL", "m"}});
    const auto& mlx = dynamic_cast<const MLXFormatterEngine&>(primaryOf(*engine));
    EXPECT_EQ(mlx.pythonPath(), "/usr/bin/python3");
    if (mlx.isAvailable()) GTEST_SKIP() << "this machine has mlx_lm";
    EXPECT_EQ(mlx.availabilityReason(), "mlx_lm module unavailable");
    EXPECT_EQ(engine->generate("see you", "p", TextFormattingMode::email, std::nullopt, {}),
              "Hi,\n\nSee you.\n\nBest,");
    // An unavailable primary is skipped silently, so the rules' email output arrives with no log
    // lines.
    EXPECT_EQ(log.text(), "");
}

TEST(FormatterFactory, Limits) {
    // With no settings the defaults apply; these variables tune only the first three limits.
    EXPECT_EQ(buildFormatterLimits({}), AIFormatterLimits(6000, 8000, 2000, 1200, 800, 2000));
    // A negative value is expected to clamp to 1, and a leading '+' is accepted. A leading space
    // makes the value fall back to its default.
    EXPECT_EQ(buildFormatterLimits({{"SORVANO_AI_MAX_INPUT_CHARS", "-7"},
                                    {"SORVANO_AI_MAX_OUTPUT_CHARS", " 100"},
                                    {"SORVANO_AI_MAX_CUSTOM_PROMPT_CHARS", "+300"}}),
              AIFormatterLimits(1, 8000, 300, 1200, 800, 2000));
    // An overflowing number and trailing junk both fall back to the default, while zero clamps to
    // 1.
    EXPECT_EQ(buildFormatterLimits({{"SORVANO_AI_MAX_INPUT_CHARS", "99999999999999999999"},
                                    {"SORVANO_AI_MAX_OUTPUT_CHARS", "0"},
                                    {"SORVANO_AI_MAX_CUSTOM_PROMPT_CHARS", "12abc"}}),
              AIFormatterLimits(6000, 1, 2000, 1200, 800, 2000));
}

}  // namespace
}  // namespace sorvano
