/*
 * Pins the exact output of RuleBasedFormatterEngine for each formatting mode through table-driven
 * cases, including odd results that callers may depend on. Every case goes through run, which
 * builds a fresh engine and calls generate with the same fixed prompt string. The expected text
 * therefore depends only on the mode, the input and, for custom mode, the custom prompt. A last
 * test calls the engine from eight threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PostProcessing/RuleBasedFormatterEngine.hpp"

namespace sorvano {
namespace {

// customPrompt matters only for TextFormattingMode::custom in these tables.
struct FormatCase {
    TextFormattingMode mode;
    std::string input;
    std::string expected;
    std::optional<std::string> customPrompt = std::nullopt;
};

// The fixed second argument means no expectation can come from the prompt text; {} passes a
// default stop token.
std::string run(const FormatCase& c) {
    return RuleBasedFormatterEngine().generate(c.input, "ignored prompt", c.mode, c.customPrompt, {});
}

TEST(RuleBasedFormatterEngine, NameAndAvailability) {
    RuleBasedFormatterEngine engine;
    EXPECT_EQ(engine.name(), "rule-based");
    EXPECT_TRUE(engine.isAvailable());
    EXPECT_EQ(engine.availabilityReason(), std::nullopt);
    EXPECT_NO_THROW(engine.warmup({}));
}

TEST(RuleBasedFormatterEngine, CleanMode) {
    using M = TextFormattingMode;
    // Whitespace alone and input made only of fillers come back unchanged. A trailing "and" or
    // "or." is dropped, but a lone "and" is kept. Repeats collapse regardless of case. ß
    // uppercases to "SS", and only the "uh" of "uh-huh" is removed.
    const std::vector<FormatCase> cases{
        {M::clean, "um so I think we should go to the the store and", "So I think we should go to the store."},
        {M::clean, "   ", "   "},
        {M::clean, "um uh", "um uh"},
        {M::clean, "hello world", "Hello world."},
        {M::clean, "is it done?", "Is it done?"},
        {M::clean, "wait... what", "Wait... What."},
        {M::clean, "3 apples", "3 Apples."},
        {M::clean, "the the the cat", "The cat."},
        {M::clean, "The the", "The."},
        {M::clean, "I think , really", "I think, really."},
        {M::clean, "it's fine or.", "It's fine."},
        {M::clean, "and", "And."},
        {M::clean, "first line\nsecond line", "First line\nsecond line."},
        {M::clean, "first line\n\nsecond line", "First line second line."},
        {M::clean, "you know, basically it works. I MEAN it is kind of fast", ", It works. It is fast."},
        {M::clean, "  éclair time!  ", "Éclair time!"},
        {M::clean, "ßo ist gut", "SSo ist gut."},  // full case mapping
        {M::clean, "umbrella uh-huh", "Umbrella -huh."},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.input;
}

TEST(RuleBasedFormatterEngine, LayoutModes) {
    using M = TextFormattingMode;
    // Bullets split at every "." and ";", even inside "3.5". An empty input still gives "- ". Code
    // mode prefixes each line with "// " but leaves empty input empty.
    const std::vector<FormatCase> cases{
        {M::raw, "  um the the  ", "  um the the  "},
        {M::email, "see you tomorrow", "Hi,\n\nSee you tomorrow.\n\nBest,"},
        {M::code, "first line\nsecond line", "// First line\n// second line."},
        {M::code, "um", "// um"},
        {M::code, "", ""},
        {M::bullets, "buy milk. call mom; pick up kids", "- Buy milk.\n- Call mom.\n- Pick up kids."},
        {M::bullets, "3.5 apples", "- 3.\n- 5 Apples."},
        {M::bullets, "...", "- ..."},
        {M::bullets, "", "- "},
        {M::bullets, "um. real point", "- um\n- Real point."},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << rawValue(c.mode) << ": " << c.input;
}

TEST(RuleBasedFormatterEngine, CustomModeFollowsThePromptWords) {
    using M = TextFormattingMode;
    const std::string text = "um hello wORLD\tnew line\nnext";
    // The words in the prompt choose the case. "uppercase" wins even when "lowercase" is also
    // present, "subtitle" triggers title case because it contains "title", and any other prompt,
    // or none, leaves the text as given. Tabs and newlines are kept.
    const std::vector<FormatCase> cases{
        {M::custom, text, "UM HELLO WORLD\tNEW LINE\nNEXT", "Please answer in UPPERCASE"},
        {M::custom, text, "UM HELLO WORLD\tNEW LINE\nNEXT", "make it uppercased"},
        {M::custom, text, "UM HELLO WORLD\tNEW LINE\nNEXT", "lowercase or uppercase"},
        {M::custom, text, "um hello world\tnew line\nnext", "all Lowercase please"},
        {M::custom, text, "Um Hello World\tNew Line\nNext", "add a subtitle"},
        {M::custom, text, text, "be brief"},
        {M::custom, text, text, std::nullopt},
        {M::custom, "élan vital", "Élan Vital", "Title"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.customPrompt.value_or("<none>");
}

// Eight threads each make 200 calls, 1,600 in all. Because each call builds its own engine, only
// state shared between instances is exercised; mismatches are counted in an atomic and checked
// after all threads join.
TEST(RuleBasedFormatterEngine, SharedPatternsAreSafeAcrossThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (run({TextFormattingMode::clean, "um the the plan and", ""}) != "The plan.") ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace sorvano
