/*
 * Unit tests for AIFormatter. Each test drives it through a ScriptedEngine whose generate answers
 * through a supplied function and records the text, prompt and custom prompt it last received, so
 * a test can check both the returned output and what reached the engine. The tests cover how the
 * prompt is built for each mode, how limits clamp or refuse inputs, fallbacks that hand back the
 * input with a reason, how the previous insertion is handled, timeouts with cancellation, and
 * warm-up that runs in the background. The eventually helper polls for effects produced on other
 * threads, such as log lines written by a warm-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "PostProcessing/AIFormatter.hpp"
#include "PostProcessing/FormatterEngines.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/RuleBasedFormatterEngine.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using namespace std::chrono_literals;

/// An engine scripted by a function; records what it was asked.
class ScriptedEngine final : public AIFormatterEngine {
public:
    using Script = std::function<std::string(const std::string& text, std::stop_token cancel)>;
    // The available flag and reason feed isAvailable and availabilityReason, so a test can build
    // an engine that the formatter must refuse before it ever calls generate.
    explicit ScriptedEngine(Script script, bool available = true, std::optional<std::string> reason = std::nullopt)
        : script_(std::move(script)), available_(available), reason_(std::move(reason)) {}

    std::string name() const override { return "scripted"; }
    bool isAvailable() const override { return available_; }
    std::optional<std::string> availabilityReason() const override { return reason_; }
    // The count rises before the optional script runs, so warm-ups that throw are counted too;
    // tests compare it with 0, 1 or 2.
    void warmup(std::stop_token stop) const override {
        ++warmups;
        if (warmupScript) warmupScript(stop);
    }
    // Inputs are recorded under the mutex, but the script runs after the lock is released, so a
    // script that blocks until cancellation, as in the timeout test, does not hold the mutex while
    // it waits.
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode,
                         const std::optional<std::string>& customPrompt, std::stop_token cancel) const override {
        {
            std::lock_guard lock(mutex);
            ++calls;
            lastText = text;
            lastPrompt = prompt;
            lastCustomPrompt = customPrompt;
        }
        return script_(text, cancel);
    }

    // Guards calls and the last* fields, which generate writes from whatever thread the formatter
    // runs it on.
    mutable std::mutex mutex;
    mutable int calls = 0;
    mutable std::string lastText, lastPrompt;
    mutable std::optional<std::string> lastCustomPrompt;
    // Atomic because warmup may run on a background thread while the test thread reads the count.
    mutable std::atomic<int> warmups{0};
    std::function<void(std::stop_token)> warmupScript;

private:
    Script script_;
    bool available_;
    std::optional<std::string> reason_;
};

// Builds an available engine that returns the fixed answer, whatever text or cancellation it
// receives.
std::shared_ptr<ScriptedEngine> answering(std::string answer) {
    return std::make_shared<ScriptedEngine>([answer](const std::string&, std::stop_token) { return answer; });
}

// The arguments are, in order: input, output, custom-prompt, context, previous-injection and
// prompt limits, matching the accessor order checked in the limits test.
AIFormatterLimits defaultLimits() { return AIFormatterLimits(6000, 8000, 2000, 1200, 800, 2000); }

std::string repeated(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Tries the predicate up to 1000 times, 10 ms apart (about ten seconds), then checks once more so
// a condition that became true during the last sleep still counts.
template <typename Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// Several tests compare whole prompts against this text, so any change to the clean-mode wording
// must be made here as well.
const std::string kCleanInstruction =
    "You are a dictation formatter. Fix grammar, punctuation, and capitalization while preserving the speaker's "
    "meaning. Remove filler words (um, uh, like, you know). Output ONLY the corrected text, nothing else.";
// Expected after the quoted previous text whenever a previous insertion is included in the prompt.
const std::string kRevisionInstruction =
    "If previous text is provided, output the FULL revised result that includes retained prior content and new "
    "dictation. Do not output only an incremental fragment.";

// Raw mode ignores the custom prompt, context and previous text entirely. Empty context and
// previous text add nothing, just as nullopt does. Parts present are joined with blank lines.
// Bullets mode ignores a custom prompt. Custom mode uses the custom prompt verbatim, leading
// spaces included, instead of an instruction, uses a stock sentence when none is given, and yields
// an empty prompt when the custom prompt is empty.
TEST(AIFormatterPrompt, InstructionPerModeAndOptionalParts) {
    struct Case {
        TextFormattingMode mode;
        std::optional<std::string> custom, context, previous;
        std::string expected;
    };
    const std::vector<Case> cases{
        {TextFormattingMode::raw, "x", "ctx", "prev", "Return text exactly as-is."},
        {TextFormattingMode::clean, std::nullopt, std::nullopt, std::nullopt, kCleanInstruction},
        {TextFormattingMode::clean, std::nullopt, "", "", kCleanInstruction},
        {TextFormattingMode::clean, std::nullopt, "App: Mail", "Hi there",
         kCleanInstruction + "\n\nApp: Mail\n\nPreviously inserted text (may need revision): \"Hi there\"\n\n" +
             kRevisionInstruction},
        {TextFormattingMode::email, std::nullopt, std::nullopt, std::nullopt,
         "You are a dictation formatter. Rewrite as a concise professional email. Output ONLY the email text, "
         "nothing else."},
        {TextFormattingMode::code, std::nullopt, std::nullopt, std::nullopt,
         "You are a dictation formatter. Rewrite as concise code comments. Output ONLY the comments, nothing "
         "else."},
        {TextFormattingMode::bullets, "ignored", std::nullopt, std::nullopt,
         "You are a dictation formatter. Rewrite as concise bullet points. Output ONLY the bullet points, "
         "nothing else."},
        {TextFormattingMode::custom, std::nullopt, std::nullopt, std::nullopt,
         "Apply user custom formatting preferences. Output ONLY the formatted text, nothing else."},
        {TextFormattingMode::custom, "  Shout it.", "ctx", std::nullopt, "  Shout it.\n\nctx"},
        {TextFormattingMode::custom, "", std::nullopt, std::nullopt, ""},
    };
    // On failure the mode is streamed through rawValue so the failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(AIFormatter::buildContextAwarePrompt("text", c.mode, c.custom, c.context, c.previous), c.expected)
            << rawValue(c.mode);
    }
}

// Zero and negative limits are raised to one; values of one or more, such as 1 and 7, pass through
// unchanged.
TEST(AIFormatterLimits, ValuesBelowOneBecomeOne) {
    AIFormatterLimits limits(0, -5, 1, 0, -1, 7);
    EXPECT_EQ(limits.maxInputCharacters(), 1);
    EXPECT_EQ(limits.maxOutputCharacters(), 1);
    EXPECT_EQ(limits.maxCustomPromptCharacters(), 1);
    EXPECT_EQ(limits.maxContextCharacters(), 1);
    EXPECT_EQ(limits.maxPreviousInjectionCharacters(), 1);
    EXPECT_EQ(limits.maxPromptCharacters(), 7);
}

// The answer has whitespace on both sides of 30 two-byte characters. Trimming removes the
// whitespace, and the output limit of 10 counts characters, so ten é remain (20 bytes). With no
// context, the prompt is the bare clean instruction.
TEST(AIFormatter, AnswerIsTrimmedAndCutToTheOutputLimit) {
    auto engine = answering("  \n" + repeated("é", 30) + " \n");
    AIFormatter formatter(engine, 2000, AIFormatterLimits(6000, 10, 2000, 1200, 800, 2000));
    auto output = formatter.format("some text", TextFormattingMode::clean);
    EXPECT_EQ(output.text, repeated("é", 10));
    EXPECT_FALSE(output.usedFallback);
    EXPECT_EQ(output.errorDescription, std::nullopt);
    EXPECT_FALSE(output.previousInjectionOmitted);
    EXPECT_GE(output.latencyMs, 0.0);
    EXPECT_EQ(engine->lastText, "some text");
    EXPECT_EQ(engine->lastPrompt, kCleanInstruction);
}

// Expected reasons: processFailed renders its message quoted, with the inner quote and newline
// escaped; backendUnavailable renders as its bare name; any other exception gives its message
// text.
TEST(AIFormatter, FallbacksReturnTheGivenTextWithTheirReasons) {
    struct Case {
        std::string name;
        std::shared_ptr<ScriptedEngine> engine;
        std::string reason;
    };
    // A generic lambda, so it can make engines that throw either AIFormatterError values or
    // std::runtime_error by value.
    auto throwing = [](auto error) {
        return std::make_shared<ScriptedEngine>([error](const std::string&, std::stop_token) -> std::string {
            throw error;
        });
    };
    const std::vector<Case> cases{
        {"unavailable with reason",
         std::make_shared<ScriptedEngine>([](const std::string&, std::stop_token) { return "x"; }, false,
                                          "disabled"),
         "disabled"},
        {"unavailable without reason",
         std::make_shared<ScriptedEngine>([](const std::string&, std::stop_token) { return "x"; }, false),
         "formatter backend unavailable"},
        {"empty answer", answering(" \n\t "), "formatter produced empty output"},
        {"process failure", throwing(AIFormatterError::processFailed("bad \"model\"\nline")),
         "processFailed(\"bad \\\"model\\\"\\nline\")"},
        {"unavailable backend", throwing(AIFormatterError::backendUnavailable()), "backendUnavailable"},
        {"other error", throwing(std::runtime_error("No such file or directory")), "No such file or directory"},
    };
    // 19 characters with whitespace on both sides, longer than the output limit of 5 set below, so
    // any trimming or cutting would show in the comparison.
    const std::string text = "  keep me exactly \n";
    for (const auto& c : cases) {
        AIFormatter formatter(c.engine, 2000, AIFormatterLimits(6000, 5, 2000, 1200, 800, 2000));
        // Longer than the output limit: a fallback must still hand back every character, untrimmed.
        auto output = formatter.format(text, TextFormattingMode::email);
        EXPECT_EQ(output.text, text) << c.name;
        EXPECT_TRUE(output.usedFallback) << c.name;
        EXPECT_EQ(output.errorDescription, c.reason) << c.name;
    }
}

// Both prewarmIfNeeded and format must check availability first; either call reaching the engine
// would raise one of the two counts.
TEST(AIFormatter, UnavailableEngineIsNeverCalledNorWarmed) {
    auto engine = std::make_shared<ScriptedEngine>([](const std::string&, std::stop_token) { return "x"; }, false,
                                                   "disabled");
    AIFormatter formatter(engine, 2000, defaultLimits());
    formatter.prewarmIfNeeded();
    formatter.format("hello", TextFormattingMode::clean);
    EXPECT_EQ(engine->calls, 0);
    EXPECT_EQ(engine->warmups, 0);
}

// The refusal message reports the measured length and the limit: four "word " units are 20
// characters against a limit of 10.
TEST(AIFormatter, TextOverTheInputLimitIsNotSentAndComesBackWhole) {
    auto engine = answering("formatted");
    AIFormatter formatter(engine, 2000, AIFormatterLimits(10, 8000, 2000, 1200, 800, 2000));
    const std::string text = repeated("word ", 4);  // 20 characters
    auto output = formatter.format(text, TextFormattingMode::clean);
    EXPECT_EQ(output.text, text);
    EXPECT_TRUE(output.usedFallback);
    EXPECT_EQ(output.errorDescription, "input exceeds formatter limit (20 > 10 characters)");
    EXPECT_EQ(engine->calls, 0);

    // Exactly at the limit the engine is asked; limits count user-perceived characters, not bytes.
    const std::string accented = repeated("e\u0301", 10);
    EXPECT_EQ(formatter.format(accented, TextFormattingMode::clean).text, "formatted");
    EXPECT_EQ(engine->lastText, accented);
}

// The 3000-character custom prompt is first clamped to the custom limit of 2000. In custom mode
// the prompt is that text plus a blank line and 50 x's, 2052 characters, and cutting it to the
// 2000 prompt limit leaves only c's. In the second call, 1500 z's of context are clamped to the
// context limit of 1200, and the prompt stays under 2000, so nothing more is cut.
TEST(AIFormatter, SideInputsAreClampedBeforeTheyAreSent) {
    auto engine = answering("ok");
    AIFormatter formatter(engine, 2000, defaultLimits());
    const std::string custom = repeated("c", 3000);
    formatter.format("text", TextFormattingMode::custom, custom, repeated("x", 50), std::nullopt);
    EXPECT_EQ(engine->lastCustomPrompt, repeated("c", 2000));
    EXPECT_EQ(engine->lastPrompt, repeated("c", 2000));  // joined, then cut to the prompt limit

    formatter.format("text", TextFormattingMode::clean, std::nullopt, repeated("z", 1500), std::nullopt);
    EXPECT_EQ(engine->lastPrompt, kCleanInstruction + "\n\n" + repeated("z", 1200));
}

// The previous-injection limit is 800: exactly 800 characters are included in quotes with the
// revision instruction, while 801 are dropped whole rather than truncated.
TEST(AIFormatter, PreviousInsertionIsOfferedOnlyWhole) {
    auto engine = answering("revised");
    AIFormatter formatter(engine, 2000, defaultLimits());

    const std::string fits = repeated("p", 800);
    auto output = formatter.format("new words", TextFormattingMode::clean, std::nullopt, std::nullopt, fits);
    EXPECT_FALSE(output.previousInjectionOmitted);
    EXPECT_NE(engine->lastPrompt.find("\"" + fits + "\""), std::string::npos);
    EXPECT_NE(engine->lastPrompt.find(kRevisionInstruction), std::string::npos);

    // Over its own limit: formatted as a new burst, and the result says so.
    output = formatter.format("new words", TextFormattingMode::clean, std::nullopt, std::nullopt, fits + "q");
    EXPECT_TRUE(output.previousInjectionOmitted);
    EXPECT_FALSE(output.usedFallback);
    EXPECT_EQ(output.text, "revised");
    EXPECT_EQ(engine->lastPrompt, kCleanInstruction);

    // Within its limit, but the joined prompt would cut through it.
    output = formatter.format("new words", TextFormattingMode::clean, std::nullopt, repeated("c", 1200), fits);
    EXPECT_TRUE(output.previousInjectionOmitted);
    EXPECT_EQ(engine->lastPrompt.find("Previously inserted"), std::string::npos);
    EXPECT_EQ(engine->lastPrompt, kCleanInstruction + "\n\n" + repeated("c", 1200));

    // The flag survives a fallback too.
    auto failing = std::make_shared<ScriptedEngine>(
        [](const std::string&, std::stop_token) -> std::string { throw AIFormatterError::processFailed("x"); });
    AIFormatter failingFormatter(failing, 2000, defaultLimits());
    // 1600 characters of previous text exceed their limit, and the engine then throws; the result
    // is the given text "new" and still carries the flag.
    output = failingFormatter.format("new", TextFormattingMode::email, std::nullopt, std::nullopt, fits + fits);
    EXPECT_TRUE(output.usedFallback);
    EXPECT_TRUE(output.previousInjectionOmitted);
    EXPECT_EQ(output.text, "new");
}

// An engine that formats only the new text, such as the rule-based engine used alone or reached at
// the end of a FallbackFormatterEngine chain, answers "More." and reports
// previousInjectionOmitted, so the caller keeps "Earlier." as it was. When the chain's primary
// follows the prompt, its full revision comes back and the flag stays false.
TEST(AIFormatter, AnAnswerFromTheTextAloneLeavesThePreviousInsertionInPlace) {
    auto rules = std::make_shared<RuleBasedFormatterEngine>();
    auto failing = std::make_shared<ScriptedEngine>(
        [](const std::string&, std::stop_token) -> std::string { throw AIFormatterError::processFailed("x"); });
    struct Case {
        const char* name;
        std::shared_ptr<const AIFormatterEngine> engine;
        std::string text;
        bool omitted;
    };
    const Case cases[] = {
        {"prompt-following engine", answering("Earlier. More."), "Earlier. More.", false},
        {"rule-based engine", rules, "More.", true},
        {"chain answered by its primary", std::make_shared<FallbackFormatterEngine>(answering("Earlier. More."), rules),
         "Earlier. More.", false},
        {"chain answered by its rule-based end", std::make_shared<FallbackFormatterEngine>(failing, rules), "More.",
         true},
        {"chain with an unavailable primary",
         std::make_shared<FallbackFormatterEngine>(std::make_shared<NoOpFormatterEngine>(), rules), "More.", true},
    };
    for (const auto& c : cases) {
        AIFormatter formatter(c.engine, 2000, defaultLimits());
        auto output = formatter.format("more", TextFormattingMode::clean, std::nullopt, std::nullopt,
                                       std::string("Earlier."));
        EXPECT_FALSE(output.usedFallback) << c.name;
        EXPECT_EQ(output.text, c.text) << c.name;
        EXPECT_EQ(output.previousInjectionOmitted, c.omitted) << c.name;
        // Without an earlier insertion there is nothing to leave in place.
        EXPECT_FALSE(formatter.format("more", TextFormattingMode::clean).previousInjectionOmitted) << c.name;
    }
}

// The script waits on a condition_variable_any tied to the cancel token with a predicate that is
// never true, so it returns only once stop is requested. It then sleeps 50 ms before answering.
// Because returned is true when format comes back, format must join the cancelled call, and its
// late answer is replaced by the input text with reason "timedOut".
TEST(AIFormatter, TimeOutWaitsForTheCancelledCallAndDiscardsItsLateAnswer) {
    std::atomic<bool> sawStop{false};
    std::atomic<bool> returned{false};
    auto engine = std::make_shared<ScriptedEngine>([&](const std::string&, std::stop_token cancel) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, cancel, [] { return false; });
        sawStop = cancel.stop_requested();
        std::this_thread::sleep_for(50ms);  // winding down takes a while
        returned = true;
        return std::string("late answer of a fallback engine");
    });
    // A constructor timeout of 20 ms is reported as 100, and passing 0 as the last format argument
    // still leads to a wait of at least 100 ms.
    AIFormatter formatter(engine, 20, defaultLimits());
    EXPECT_EQ(formatter.defaultTimeoutMs(), 100);
    auto output = formatter.format("dictated", TextFormattingMode::clean, std::nullopt, std::nullopt, std::nullopt, 0);
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(returned);  // the call came back only after the engine call had stopped
    EXPECT_EQ(output.text, "dictated");
    EXPECT_TRUE(output.usedFallback);
    EXPECT_EQ(output.errorDescription, "timedOut");
    EXPECT_GE(output.latencyMs, 100.0);
}

// With a very long timeout the immediate answer wins, and the measured latency stays below the
// timer.
TEST(AIFormatter, FastAnswerBeatsTheTimer) {
    auto engine = answering("quick");
    AIFormatter formatter(engine, 100000, defaultLimits());
    auto output = formatter.format("dictated", TextFormattingMode::clean);
    EXPECT_EQ(output.text, "quick");
    EXPECT_LT(output.latencyMs, 100000.0);
}

// Construction warms nothing. A failed warm-up is logged with the backend name and error and does
// not count as done, so the next prewarmIfNeeded tries again. After one success, further prewarm
// calls and format start no new warm-up, leaving exactly two.
TEST(AIFormatter, WarmupRunsOnceAfterSuccessAndAgainAfterFailure) {
    // Collects log lines for the test's duration, so contains can find messages written by the
    // background warm-up thread.
    ScopedLogCapture log;
    auto engine = answering("x");
    std::atomic<bool> fail{true};
    engine->warmupScript = [&](std::stop_token) {
        if (fail) throw AIFormatterError::processFailed("no model");
    };
    AIFormatter formatter(engine, 2000, defaultLimits());
    EXPECT_EQ(engine->warmups, 0);  // construction starts nothing

    formatter.prewarmIfNeeded();
    // ASSERT rather than EXPECT, because the warm-up runs asynchronously and the checks below are
    // meaningless until its log line has appeared.
    ASSERT_TRUE(eventually([&] { return log.contains("warmup failed"); }));
    EXPECT_TRUE(log.contains("[LLM] warmup failed for backend=scripted error=processFailed(\"no model\")"));
    EXPECT_EQ(engine->warmups, 1);

    fail = false;
    formatter.prewarmIfNeeded();
    ASSERT_TRUE(eventually([&] { return log.contains("warmup completed"); }));
    EXPECT_TRUE(log.contains("[LLM] warmup completed for backend=scripted"));
    for (int i = 0; i < 5; ++i) formatter.prewarmIfNeeded();
    formatter.format("a", TextFormattingMode::clean);
    EXPECT_EQ(engine->warmups, 2);
}

// The warm-up blocks until its stop token fires, and a second prewarmIfNeeded while it runs starts
// nothing. Leaving the inner scope destroys the formatter; sawStop being true right afterwards
// shows the destructor requested stop and waited for the warm-up to finish.
TEST(AIFormatter, WarmupIsNotStartedTwiceAndDestructionStopsARunningOne) {
    auto engine = answering("x");
    std::atomic<bool> started{false};
    std::atomic<bool> sawStop{false};
    engine->warmupScript = [&](std::stop_token stop) {
        started = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        sawStop = stop.stop_requested();
    };
    {
        AIFormatter formatter(engine, 2000, defaultLimits());
        formatter.prewarmIfNeeded();
        formatter.prewarmIfNeeded();
        // A request does not wait for the warm-up that is still running.
        EXPECT_EQ(formatter.format("a", TextFormattingMode::clean).text, "x");
        // started is polled because the warm-up thread may not have begun by the time format
        // returns.
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(engine->warmups, 1);
}

}  // namespace
}  // namespace sorvano
