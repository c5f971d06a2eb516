/*
 * Checks that VoiceCommandProcessor turns spoken command words into punctuation and whitespace,
 * and respaces the text around them. Each test builds a processor with a Strictness, either
 * automatic or an explicit prefix, and passes input and expected-output pairs through expectAll.
 * Other tests check Strictness equality and a single const processor shared across threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PostProcessing/VoiceCommandProcessor.hpp"

namespace sorvano {
namespace {

// One spoken input and the exact text that process must return for it.
struct CommandCase {
    const char* input;
    const char* expected;
};

// EXPECT_EQ keeps going after a failure, so every case runs, and the quoted input in the message
// shows which case failed.
void expectAll(const VoiceCommandProcessor& processor, const std::vector<CommandCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(processor.process(c.input), c.expected) << "input: \"" << c.input << "\"";
    }
}

// Commands are matched without case and need no prefix ("COMMA", "New Line"). Whitespace-only
// input comes back unchanged. A new line at either end is dropped, and "period" is taken as a
// command even inside a phrase ("the trial period ended" gives "the trial. ended").
TEST(VoiceCommandProcessor, AutomaticStrictnessRewritesSpokenCommands) {
    VoiceCommandProcessor processor(VoiceCommandProcessor::Strictness::automatic());
    expectAll(processor, {
                             {"", ""},
                             {"   ", "   "},
                             {"\n\t", "\n\t"},
                             {"hello comma world period", "hello, world."},
                             {"Hello COMMA world.", "Hello, world."},
                             {"first line new line second line", "first line\nsecond line"},
                             {"a new paragraph b", "a\n\nb"},
                             {"one tab two", "one\ttwo"},
                             {"new line hello", "hello"},
                             {"hello new line", "hello"},
                             {"end new line period", "end."},
                             {"see open paren below close paren", "see (below)"},
                             {"wait exclamation point", "wait!"},
                             {"wait exclamation mark", "wait!"},
                             {"really question mark", "really?"},
                             {"note colon done semicolon next", "note: done; next"},
                             {"price dash five", "price - five"},
                             {"well hyphen known", "well - known"},
                             {"(comma)", ","},
                             {"the trial period ended", "the trial. ended"},
                             {"period hello", ". hello"},
                             {"new", "new"},
                             {"line", "line"},
                             {"New Line", ""},
                         });
}

// With no commands, the text is still respaced. Spaces before a comma or closing paren and after
// an opening paren go, line breaks and runs of spaces become one space, and the ends are trimmed.
// Other characters, non-ASCII ones included, pass through unchanged.
TEST(VoiceCommandProcessor, RespacesTextWithoutCommands) {
    VoiceCommandProcessor processor(VoiceCommandProcessor::Strictness::automatic());
    expectAll(processor, {
                             {"hello , world", "hello, world"},
                             {"( x )", "(x)"},
                             {"one\ntwo\r\nthree", "one two three"},
                             {"  padded   words  ", "padded words"},
                             {"keep $5 + CASE", "keep $5 + CASE"},
                             {"caf\u00e9 \u00fcber", "caf\u00e9 \u00fcber"},
                         });
}

// Quote marks alternate: the first opens and takes no space after it, and the next closes and
// takes none before it. Literal quote characters in the input are paired the same way.
TEST(VoiceCommandProcessor, QuotationMarksOpenAndCloseAroundTheQuotedWords) {
    VoiceCommandProcessor processor(VoiceCommandProcessor::Strictness::automatic());
    expectAll(processor, {
                             {"he said open quote hi close quote", "he said \"hi\""},
                             // A word after the closing mark is its own word, not glued to the quote.
                             {"he said open quote hi close quote there", "he said \"hi\" there"},
                             {"open quote a close quote and open quote b close quote", "\"a\" and \"b\""},
                             {"say \" hi \" now", "say \"hi\" now"},
                             {"open quote hi there close quote period", "\"hi there\"."},
                         });
}

// A command word counts only right after the prefix, which is matched without case. A prefix at
// the end, or before a non-command word, stays as text. In "command command period" the first
// prefix is kept as a word and the second one marks "period".
TEST(VoiceCommandProcessor, ExplicitPrefixMustPrecedeEachCommand) {
    VoiceCommandProcessor processor(VoiceCommandProcessor::Strictness::explicitPrefix("command"));
    expectAll(processor, {
                             {"command comma", ","},
                             {"comma", "comma"},
                             {"command hello", "command hello"},
                             {"hello Command new line world", "hello\nworld"},
                             {"stay command", "stay command"},
                             {"command command period", "command."},
                         });

    // The double space inside the prefix still matches single-spaced speech. The whole prefix is
    // needed, so "hey period" stays as text.
    VoiceCommandProcessor twoWords(VoiceCommandProcessor::Strictness::explicitPrefix("hey  sorvano"));
    expectAll(twoWords, {{"stop hey sorvano period", "stop."}, {"stop hey period", "stop hey period"}});

    // A prefix of only whitespace acts like automatic mode.
    VoiceCommandProcessor blankPrefix(VoiceCommandProcessor::Strictness::explicitPrefix(" \t "));
    EXPECT_EQ(blankPrefix.process("hello comma world"), "hello, world");
}

TEST(VoiceCommandProcessor, StrictnessEquality) {
    using S = VoiceCommandProcessor::Strictness;
    EXPECT_EQ(S::automatic(), S::automatic());
    EXPECT_EQ(S::explicitPrefix("x"), S::explicitPrefix("x"));
    EXPECT_NE(S::explicitPrefix("x"), S::explicitPrefix("y"));
    // An empty prefix still compares unequal to automatic, even though a blank prefix behaves like
    // automatic.
    EXPECT_NE(S::explicitPrefix(""), S::automatic());
}

TEST(VoiceCommandProcessor, ConcurrentCallsShareOneProcessor) {
    const VoiceCommandProcessor processor(VoiceCommandProcessor::Strictness::automatic());
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (size_t t = 0; t < results.size(); ++t) {
        // t is copied so that each thread keeps its own index. Each thread writes only its own
        // results slot, so the writes need no lock, and the threads only read the shared const
        // processor.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) results[t] = processor.process("a comma b new line open quote c close quote");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "a, b\n\"c\"");
}

}  // namespace
}  // namespace sorvano
