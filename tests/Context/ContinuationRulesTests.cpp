#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Context/ContinuationTextResolver.hpp"
#include "ScriptJoins.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using R = ContinuationTextResolver;
const std::optional<std::string> none;
const std::optional<std::string> reason = std::string("timeout");

TEST(ContinuationRules, ResolvedText) {
    struct Case {
        const char* previous;
        const char* candidate;
        std::optional<std::string> fallback;
        const char* expected;
    };
    const Case cases[] = {
        {"Let me check the logs.", "And the config.", none, "Let me check the logs and the config."},
        {"I think we should", "I think we should ship it.", none, "I think we should ship it."},
        {"Hello, world!", "hello world", none, "hello world"},
        {"Done.", "I'm here", none, "Done I'm here"},
        {"Done.", "It works", none, "Done it works"},
        {"Done.", "I", none, "Done I"},
        {"see the file-", "and more", none, "and more"},
        {"ok.", "twelve words or fewer in lower case here make a fragment still", none,
         "ok twelve words or fewer in lower case here make a fragment still"},
        {"ok.", "thirteen words in lower case here do not make a fragment any more", none,
         "thirteen words in lower case here do not make a fragment any more"},
        {"Check the", "Logs", reason, "Check the Logs"},
        {"see the file-", "name", reason, "see the file-name"},
        {"open (", "Paren", reason, "open (Paren"},
        {".", "Next", reason, "next"},
        {"Done.", "", reason, "Done."},
        {"", "Anything", reason, "Anything"},
        {"It ended.", "Five words start capital here", none, "Five words start capital here"},
        {"It ended.", "Four capital words here", none, "It ended four capital words here"},
        {"It ended.", "42 and counting", none, "It ended 42 and counting"},
        {"Café fermé.", "Élan vital", none, "Café fermé élan vital"},
        {"你好。", "谢谢。", reason, "你好。谢谢。"},
        {"It ended.", "你好", none, "It ended你好"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::resolvedContinuationText(c.previous, c.candidate, c.fallback), c.expected)
            << "'" << c.previous << "' + '" << c.candidate << "'";
    }
}

TEST(ContinuationRules, LiveReplacementDuringRecording) {
    struct Case {
        const char* previous;
        const char* candidate;
        bool expected;
    };
    const Case cases[] = {
        {"the quick brown fox", "the quick brown dog", true},  // 3 shared leading words
        {"a b c", "a b x", false},                             // 2 of 3 is below 0.7
        {"a b", "a b x", true},                                // a prefix
        {"a b c", "a bc", false},                              // 1 of 3
        {"I think we should", "I think we shouldn't", true},   // a character prefix, not on a word boundary
        {"Hello, world!", "HELLO WORLD", true},
        {"one two", "two one", false},                         // first words differ
        {"...", "anything", false},                            // nothing left after normalising
        {"anything", "  ", false},
        {"a b c d e f g h i j", "a b x", false},
        {"x y z w", "x y q", false},                           // 2 of 4
        {"caf\u00e9 ouvert", "cafe\u0301 ouvert ce soir", true},  // composed and decomposed forms agree
        {"e", "e\u0301", false},                               // an accent ends no prefix halfway
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::shouldReplaceLiveDuringRecording(c.previous, c.candidate), c.expected)
            << "'" << c.previous << "' / '" << c.candidate << "'";
    }
}

TEST(ContinuationRules, StepsOnTheirOwn) {
    EXPECT_EQ(R::normalizeContinuationText("  Hello,   WORLD!\n\u00c9t\u00e9 -- 2025 "), "hello world \u00e9t\u00e9 2025");
    EXPECT_EQ(R::lowercasedContinuationLead("\"Quoted\" text"), "\"quoted\" text");
    EXPECT_EQ(R::lowercasedContinuationLead("I'll go"), "I'll go");
    EXPECT_EQ(R::lowercasedContinuationLead("Ice"), "ice");
    EXPECT_EQ(R::lowercasedContinuationLead("already lower"), "already lower");
    EXPECT_EQ(R::lowercasedContinuationLead("123"), "123");
    EXPECT_EQ(R::mergeContinuation("  ", " frag "), "frag");
    EXPECT_EQ(R::mergeContinuation("Prev.", "  "), "Prev.");
    EXPECT_EQ(R::mergeContinuation("path/", "File"), "path/File");
    EXPECT_FALSE(R::shouldMergeContinuationFragment("Done.", " \n ", none));
    EXPECT_FALSE(R::shouldMergeContinuationFragment("Done", "more", none));
    EXPECT_TRUE(R::shouldMergeContinuationFragment("Really?", "yes", none));
}

// A fragment meets the previous text with a space where words written with spaces meet.
TEST(ContinuationRules, AMergedFragmentMeetsThePreviousTextWithASpaceOnlyWhereBothAreWrittenWithSpaces) {
    for (const auto& row : test::kScriptJoins) {
        SCOPED_TRACE(row.name);
        const std::string first = row.first, second = row.second;
        EXPECT_EQ(R::mergeContinuation(first, second), first + (row.spaced ? " " : "") + second);
    }
    // The earlier sentence's full stop goes first: the fragment meets what is left before it.
    struct Stripped {
        const char* previous;
        const char* fragment;
        const char* merged;
    };
    const Stripped stripped[] = {
        {"It rose 5%.", "and fell", "It rose 5% and fell"},
        {"Great 👍.", "See you", "Great 👍 see you"},
        {"I went home –.", "Then I slept", "I went home – then I slept"},
        {"a well-.", "Known fact", "a well-known fact"},
        {"涨了5%.", "然后", "涨了5%然后"},
    };
    for (const auto& row : stripped) EXPECT_EQ(R::mergeContinuation(row.previous, row.fragment), row.merged);
}

TEST(ContinuationRules, MergeIsLogged) {
    ScopedLogCapture log;
    R::resolvedContinuationText("Let me check the logs.", "And the config.", none);
    EXPECT_TRUE(log.contains("[Sorvano] Continuation candidate looked fragmentary; merged prior text before replace"))
        << log.text();
}

}  // namespace
}  // namespace sorvano
