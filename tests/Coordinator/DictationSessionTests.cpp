/*
 * Tests DictationSession against a ManualClock: whether a new burst continues the session, how the
 * inserted text is counted, and what reset clears. Time moves only through clock.advance, and each
 * case builds its own clock and session, so nothing carries from one case to the next. The two
 * helpers build apps that differ only in process id and in the namedByExecutable flag, the two
 * things the continuation cases vary besides the id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/Coordinator/DictationSession.hpp"

namespace sorvano {
namespace {

using App = std::optional<FrontmostAppInfo>;

/// An application named by its id (a desktop file's, a window class) in process `pid`.
App named(const std::string& id, int32_t pid = 100) { return FrontmostAppInfo{id, id, false, pid}; }
/// A program named by nothing but its executable, in process `pid`.
App byExecutable(const std::string& executable, int32_t pid) {
    // The id fills both the identifier and the name, so only the flag below tells this app from
    // one built by named().
    FrontmostAppInfo app{executable, executable, false, pid};
    // With the flag set the process id matters: the cases show two such apps in different
    // processes never continue, while named apps do.
    app.namedByExecutable = true;
    return app;
}

// No injection has been recorded, so even a missing target matched by a missing burst, within 30
// seconds, does not continue.
TEST(DictationSession, AFreshSessionNeverContinues) {
    ManualClock clock;
    DictationSession session(clock);
    EXPECT_FALSE(session.shouldContinue(std::nullopt, 30));
    EXPECT_FALSE(session.shouldContinue(named("org.gnome.TextEditor"), 30));
}

TEST(DictationSession, ContinuesOnlyForTheSameApplicationWithinTheTimeout) {
    struct Case {
        App target;
        std::string inserted;
        double elapsed;
        App burst;
        double timeout;
        bool expected;
    };
    // Each case records one injection at time zero, then advances by elapsed: 29.9 against 30
    // continues but 30.0 does not, so the timeout's bound is excluded. A zero timeout never
    // continues, a missing target matches only a missing burst, and an empty insertion never
    // continues.
    const Case cases[] = {
        {named("org.gnome.TextEditor"), "Hello", 29.9, named("org.gnome.TextEditor"), 30, true},
        {named("org.gnome.TextEditor"), "Hello", 30.0, named("org.gnome.TextEditor"), 30, false},
        {named("org.gnome.TextEditor"), "Hello", 1, named("firefox"), 30, false},
        {named("org.gnome.TextEditor"), "Hello", 1, std::nullopt, 30, false},
        {std::nullopt, "Hello", 1, std::nullopt, 30, true},
        {std::nullopt, "Hello", 1, named("firefox"), 30, false},
        {named("firefox"), "", 1, named("firefox"), 30, false},  // nothing was inserted
        {named("firefox"), "Hello", 0, named("firefox"), 0, false},
        // Another window of a named application, in a process of its own (a second xterm).
        {named("XTerm", 100), "Hello", 1, named("XTerm", 200), 30, true},
        // Two scripts run by one interpreter are two programs; one of them is one program throughout.
        {byExecutable("python3.11", 100), "Hello", 1, byExecutable("python3.11", 200), 30, false},
        {byExecutable("python3.11", 100), "Hello", 1, byExecutable("python3.11", 100), 30, true},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        DictationSession session(clock);
        session.targetApp = c.target;
        // The elapsed time below is measured from this injection.
        session.recordInjection(c.inserted);
        clock.advance(c.elapsed);
        // Prints the id and the process id, 0 when absent, so a failing case shows which pair it
        // was.
        const auto label = [](const App& app) {
            return app ? app->bundleIdentifier + " (" + std::to_string(app->processIdentifier.value_or(0)) + ")"
                       : std::string("(none)");
        };
        EXPECT_EQ(session.shouldContinue(c.burst, c.timeout), c.expected)
            << label(c.target) << " -> " << label(c.burst) << " after " << c.elapsed;
    }
}

// The length counts user-perceived characters, not bytes or code points, and a lead typed before
// the text counts too: "Hello" with a one-space lead gives 6.
TEST(DictationSession, InjectedLengthCountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t length;
        std::string lead = "";
    };
    const Case cases[] = {
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 3},  // three flags
        {"e\xCC\x81t\xC3\xA9", 3},                                                                              // decomposed é
        {"Hello", 5},
        {"", 0},
        // The space typed before the session's first text is replaced with it.
        {"Hello", 6, " "},
        {"e\xCC\x81t\xC3\xA9", 4, " "},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        DictationSession session(clock);
        session.lead = c.lead;
        session.recordInjection(c.text);
        EXPECT_EQ(session.injectedLength, c.length) << c.text;
        // injectedText holds the text alone, without the lead that injectedLength includes.
        EXPECT_EQ(session.injectedText, c.text);
    }
}

TEST(DictationSession, ResetClearsEverythingAndRecordingKeepsTargetAndSegments) {
    ManualClock clock;
    DictationSession session(clock);
    session.targetApp = named("firefox");
    // An empty but present clipboard; reset must still turn it back to nullopt.
    session.cachedClipboard = "";
    session.context = DictationContext{};
    session.shownAfterInsertion = "Hello.";
    session.addRawSegment("hello");
    session.lead = " ";
    session.recordInjection("Hello.");
    session.addRawSegment("world");
    // This call replaces the recorded text rather than appending: the length is 1 for the lead
    // plus 12 for "Hello world.", giving 13.
    session.recordInjection("Hello world.");
    EXPECT_EQ(session.targetApp, named("firefox"));
    EXPECT_EQ(session.rawSegments, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(session.injectedLength, 13u) << "the lead stays in front of the session's text";

    session.reset();
    EXPECT_EQ(session.injectedText, "");
    EXPECT_EQ(session.lead, "");
    EXPECT_EQ(session.injectedLength, 0u);
    EXPECT_TRUE(session.rawSegments.empty());
    EXPECT_EQ(session.targetApp, std::nullopt);
    EXPECT_EQ(session.lastInjectionTime, std::nullopt);
    EXPECT_FALSE(session.context.has_value());
    EXPECT_EQ(session.shownAfterInsertion, std::nullopt) << "a new session's field has shown none of its text";
    EXPECT_EQ(session.cachedClipboard, std::nullopt) << "the next burst captures the clipboard again";
    // After reset the session answers like a fresh one.
    EXPECT_FALSE(session.shouldContinue(std::nullopt, 30));
}

}  // namespace
}  // namespace sorvano
