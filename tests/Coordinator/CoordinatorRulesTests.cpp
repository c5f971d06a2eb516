/*
 * Tests for the coordinator's pure rules: the stop-stall threshold read from the environment, the
 * rolling latency percentile, the generation bookkeeping of pipeline set-up, error messages, the
 * choice of a fallback Whisper model, the action taken on a final result, and the spacing and
 * caret checks used when dictated text meets a field. Most tests build a table of cases and loop
 * over it under SCOPED_TRACE, so a failure names its row. Callbacks passed into the rules count
 * their calls, which lets the tests check that a rule asks only when it needs the answer. Only the
 * set-up generation test relies on the order of its calls; each other test starts from fresh
 * values.
 */
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>

#include "ASR/OnnxRuntimeError.hpp"
#include "Coordinator/CoordinatorRules.hpp"
#include "Coordinator/LatencySeries.hpp"
#include "Coordinator/PipelineSetupCoordinator.hpp"
#include "ScriptJoins.hpp"

namespace sorvano::coordinator {
namespace {

// Only text that is wholly a number is taken, with an optional sign, fraction or exponent; any
// surrounding space, any suffix, empty text or a missing key gives the fallback of 100. Negative
// values such as -5 come back unchanged, so this function does not clamp them.
TEST(CoordinatorEnvironment, StopStallThresholdParsesOnlyAWholeNumberText) {
    struct Case {
        std::optional<std::string> value;
        double expected;
    };
    const Case cases[] = {
        {std::nullopt, 100}, {"250", 250}, {"-5", -5},     {"+7.5", 7.5}, {"1e2", 100},
        {"", 100},           {" 250", 100}, {"250 ", 100}, {"250ms", 100}, {"abc", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(missing)"));
        EnvironmentMap environment;
        // A missing key and a key present with empty text are separate rows: nullopt leaves the
        // map without the key.
        if (c.value) environment["SORVANO_UI_STOP_STALL_WARN_MS"] = *c.value;
        EXPECT_EQ(stopStallWarnMs(environment), c.expected);
    }
    EXPECT_FALSE(isRunningUnitTests({}));
    // Only the key's presence counts: an empty value still marks a unit-test run.
    EXPECT_TRUE(isRunningUnitTests({{"XCTestConfigurationFilePath", ""}}));
}

// p95 sorts the kept samples and takes the one at index round((count - 1) * 0.95); an empty series
// gives 0. For {30, 10, 20} the sorted values are 10, 20, 30 and (3 - 1) * 0.95 = 1.9 rounds to
// index 2, giving 30.
TEST(LatencySeries, KeepsTheNewestSamplesAndTakesTheRoundedNinetyFifthPercentile) {
    LatencySeries series;
    EXPECT_EQ(series.p95(), 0);
    series.append(7);
    EXPECT_EQ(series.p95(), 7);

    LatencySeries three;
    for (double v : {30, 10, 20}) three.append(v);
    EXPECT_EQ(three.p95(), 30);  // index round(1.9) = 2

    LatencySeries full;
    for (int i = 1; i <= 300; ++i) full.append(i);
    // The default series keeps 256 samples, so appending 1..300 drops the oldest 44 and leaves
    // 45..300.
    EXPECT_EQ(full.count(), 256u);
    EXPECT_EQ(full.valuesMs.front(), 45);
    EXPECT_EQ(full.valuesMs.back(), 300);
    // Index 242 of the sorted run 45..300 is 287.
    EXPECT_EQ(full.p95(), 45 + 242);  // round(255 * 0.95) = 242.25 -> 242

    // The constructor argument sets how many samples are kept; here three, so none is dropped.
    LatencySeries halves(3);
    for (double v : {1, 2, 3}) halves.append(v);
    EXPECT_EQ(halves.p95(), 3);  // round(1.9)
    // With eleven slots holding 0..10, each sample equals its sorted index, so p95 shows the
    // chosen index directly: 10 * 0.95 = 9.5 gives index 10.
    LatencySeries eleven(11);
    for (int i = 0; i < 11; ++i) eleven.append(i);
    EXPECT_EQ(eleven.p95(), 10);  // round(9.5) rounds half away from zero
}

// Each set-up takes a new generation number. Beginning a generation stops the load registered for
// the previous one, and a load registered under an old number is stopped at once. Clearing with a
// number other than the current one leaves the current load alone.
TEST(PipelineSetupCoordinator, GenerationsSupersedeAndStopOnlyTheLoadTheyReplace) {
    PipelineSetupCoordinator setups;
    // The returned number is what later steps pass back to ask whether they are still current.
    const uint64_t first = setups.beginNextGeneration();
    std::stop_source firstLoad;
    setups.registerTask(firstLoad, first);
    EXPECT_TRUE(setups.hasActiveTask());

    // A second set-up in quick succession stops the first load and makes its steps stale.
    const uint64_t second = setups.beginNextGeneration();
    EXPECT_TRUE(firstLoad.stop_requested());
    EXPECT_FALSE(setups.isCurrent(first));
    EXPECT_TRUE(setups.isCurrent(second));

    // A load registered for a generation that already moved on is stopped at once and not kept.
    std::stop_source late;
    // The generation first has already been replaced by second, so this load is stopped and not
    // kept as the active task.
    setups.registerTask(late, first);
    EXPECT_TRUE(late.stop_requested());
    EXPECT_FALSE(setups.hasActiveTask());

    // A finished load is forgotten without being stopped; a stale finish leaves the current load alone.
    std::stop_source secondLoad;
    setups.registerTask(secondLoad, second);
    // Clearing with the stale number first is ignored, so secondLoad stays registered.
    setups.clearTaskIfCurrent(first);
    EXPECT_TRUE(setups.hasActiveTask());
    setups.clearTaskIfCurrent(second);
    EXPECT_FALSE(setups.hasActiveTask());
    // Clearing forgets the load without requesting a stop.
    EXPECT_FALSE(secondLoad.stop_requested());

    // Shutdown during a load: the load is stopped and nothing of its generation applies.
    const uint64_t third = setups.beginNextGeneration();
    std::stop_source thirdLoad;
    setups.registerTask(thirdLoad, third);
    setups.invalidate();
    EXPECT_TRUE(thirdLoad.stop_requested());
    EXPECT_FALSE(setups.isCurrent(third));
    // invalidate stops the active load and advances the counter by exactly one, so no number
    // handed out before it is current any more.
    EXPECT_EQ(setups.generation(), third + 1);
}

TEST(PipelineMessages, InitialisationMessagePerErrorKind) {
    int issueQuestions = 0;
    // The factory returns a callable that counts each call by reference and hands back the
    // captured answer, so a test can see whether the message rule asked.
    auto issue = [&](std::optional<std::string> answer) {
        return [&issueQuestions, answer] {
            ++issueQuestions;
            return answer;
        };
    };
    const auto session = OnnxRuntimeError::sessionCreationFailed("bad graph");
    const auto init = OnnxRuntimeError::initializationFailed("no runtime");
    const auto inference = OnnxRuntimeError::inferenceFailed("shape");
    const std::string sessionText = session.what();

    EXPECT_EQ(parakeetPipelineInitializationMessage(session, issue("Encoder file is truncated.")),
              "Failed to initialize pipeline: " + sessionText + ". Encoder file is truncated.");
    EXPECT_EQ(parakeetPipelineInitializationMessage(session, issue(std::nullopt)),
              "Failed to initialize pipeline: " + sessionText +
                  ". Re-download the selected model from Settings > Model if this persists.");
    // The empty callback here gives the same re-download advice as a callback that answers
    // nullopt.
    EXPECT_EQ(parakeetPipelineInitializationMessage(init, {}),
              "Failed to initialize pipeline: " + std::string(init.what()) +
                  ". Re-download the selected model from Settings > Model if this persists.");
    // Two calls so far: the two session-creation messages each asked once; the initialisation
    // message had no callback to ask.
    EXPECT_EQ(issueQuestions, 2);
    EXPECT_EQ(parakeetPipelineInitializationMessage(inference, issue("unused")),
              "Failed to initialize pipeline: " + std::string(inference.what()));
    EXPECT_EQ(parakeetPipelineInitializationMessage(std::runtime_error("VAD model missing"), issue("unused")),
              "Failed to initialize pipeline: VAD model missing");
    // Still two: inference failures and errors that are not ONNX runtime errors take no hint, so
    // their callbacks are never called.
    EXPECT_EQ(issueQuestions, 2);
    EXPECT_EQ(startFailedMessage(std::runtime_error("device busy")), "Failed to start recording: device busy");
}

// A detail is a mismatch only when it names the node /layers.0/self_attn/add_2, matched regardless
// of case, together with a broadcast marker: either BroadcastIterator::Append or the words about
// broadcasting an axis by a dimension other than 1. The node alone, the marker alone, or another
// layer's node is not enough.
TEST(RuntimeFallback, RecognisesOnlyTheKnownShapeMismatchInTheRuntimeWords) {
    struct Case {
        std::string detail;
        bool mismatch;
    };
    const Case cases[] = {
        {"Non-zero status code returned while running Add node. Name:'/layers.0/self_attn/Add_2' "
         "BroadcastIterator::Append axis == 1 || axis == largest was false. Attempting to broadcast an axis by a "
         "dimension other than 1. 56 by 73",
         true},
        {"node /LAYERS.0/SELF_ATTN/ADD_2 failed: attempting to broadcast an axis by a dimension other than 1", true},
        {"/layers.0/self_attn/add_2 BroadcastIterator::Append", true},
        {"/layers.0/self_attn/add_2 out of memory", false},
        {"/layers.1/self_attn/add_2 BroadcastIterator::Append", false},
        {"BroadcastIterator::Append", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isParakeetRuntimeMismatch(c.detail), c.mismatch) << c.detail;

    // The runtime's words, not the printable prefix, are what is searched.
    const auto error = OnnxRuntimeError::inferenceFailed("/layers.0/self_attn/add_2 BroadcastIterator::Append");
    // For an OnnxRuntimeError the detail is the runtime's own text, without whatever what() adds;
    // for any other exception it is what().
    EXPECT_EQ(onnxErrorDetail(error), "/layers.0/self_attn/add_2 BroadcastIterator::Append");
    EXPECT_EQ(onnxErrorDetail(std::runtime_error("plain")), "plain");
}

// The large turbo model is preferred, then small before base, then any other installed model in
// catalogue order; the excluded id is skipped. The two Parakeet rows are never chosen, even when
// installed and not excluded.
TEST(RuntimeFallback, PrefersLargeTurboThenTheListThenCatalogueOrderAndNeverAParakeetModel) {
    const std::vector<ModelListing> catalogue = {
        {"parakeet-tdt-0.6b", "Parakeet", false, true},
        {"susurra-base", "Whisper Base", true, false},
        {"susurra-medium", "Whisper Medium", true, false},
        {"susurra-small", "Whisper Small", true, false},
        {"susurra-large-v3-turbo", "Whisper Large Turbo", true, false},
        {"parakeet-tdt-1.1b", "Parakeet large", false, true},
    };
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::optional<std::string> excluding;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"turbo preferred over small", {"susurra-small", "susurra-large-v3-turbo"}, "parakeet-tdt-0.6b",
         "susurra-large-v3-turbo"},
        {"small before base", {"susurra-base", "susurra-small"}, std::nullopt, "susurra-small"},
        {"an unlisted Whisper model in catalogue order", {"susurra-medium"}, std::nullopt, "susurra-medium"},
        {"the excluded one is skipped", {"susurra-large-v3-turbo", "susurra-base"}, "susurra-large-v3-turbo",
         "susurra-base"},
        {"only Parakeet models installed", {"parakeet-tdt-0.6b", "parakeet-tdt-1.1b"}, "parakeet-tdt-0.6b",
         std::nullopt},
        {"nothing installed", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A model counts as installed when its id is in the case's list.
        auto installed = [&](const std::string& id) {
            return std::find(c.installed.begin(), c.installed.end(), id) != c.installed.end();
        };
        EXPECT_EQ(bestInstalledSusurraFallbackModelId(catalogue, installed, c.excluding), c.expected);
    }
    EXPECT_EQ(switchedModelMessage("Whisper Small"),
              "Parakeet runtime failed on this device. Switched to Whisper Small.");
}

// No injection means skip. Otherwise a new session inserts and a continuing session that does not
// revise appends. A revision made while recording that the live rule refuses is reprocessed and
// appended without the field being read. Every other revision reads the field once and replaces
// unless the field says false; an unreadable field (nullopt) still replaces. Outside recording the
// live rule does not matter, as the plain revision row shows.
TEST(FinalResultAction, TableOfResults) {
    using A = FinalResultAction;
    struct Case {
        const char* name;
        bool continuing;
        bool recording;
        bool shouldInject;
        bool revises;
        bool liveAllowed;
        std::optional<bool> fieldHolds;
        A expected;
    };
    const Case cases[] = {
        {"skip, new session", false, false, false, false, true, true, A::skip},
        {"skip, continuing", true, false, false, true, true, true, A::skip},
        {"new session", false, false, true, false, true, true, A::insertNew},
        {"new session while recording", false, true, true, true, false, false, A::insertNew},
        // The earlier dictation stays: a burst that does not restate it goes after it.
        {"continuing, no revision", true, false, true, false, true, true, A::append},
        {"continuing while recording, no revision", true, true, true, false, false, std::nullopt, A::append},
        {"revision", true, false, true, true, false, true, A::replace},
        {"revision, field unreadable", true, false, true, true, false, std::nullopt, A::replace},
        {"revision while recording, live rule accepts", true, true, true, true, true, true, A::replace},
        // A refused live revision is not dropped: the burst is inserted on its own.
        {"revision while recording, live rule refuses", true, true, true, true, false, true, A::reprocessAndAppend},
        // The user moved the caret or selected text since the insertion: nothing of theirs is replaced.
        {"revision, caret moved", true, false, true, true, true, false, A::reprocessAndAppend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fieldReads = 0;
        FinalResultFacts facts;
        facts.continuing = c.continuing;
        facts.recordingActive = c.recording;
        facts.shouldInject = c.shouldInject;
        facts.revisesPreviousInjection = c.revises;
        // Both facts are callables, so the rule can leave them unasked when an earlier fact
        // already decides.
        facts.liveReplacementAllowed = [&] { return c.liveAllowed; };
        facts.fieldStillHoldsSessionText = [&] {
            ++fieldReads;
            return c.fieldHolds;
        };
        EXPECT_EQ(chooseFinalResultAction(facts), c.expected);
        // The field is read only when a revision is about to replace the earlier text.
        const bool readExpected = c.shouldInject && c.continuing && c.revises && (!c.recording || c.liveAllowed);
        EXPECT_EQ(fieldReads, readExpected ? 1 : 0);
    }
}

// The field's text up to the caret, counted in code points, must end with the session text, and
// any selection makes the check fail. An unknown caret or one past the end stands for the end. For
// the row "hello there. P.S." with caret 12, the first 12 code points are "hello there.", which
// matches.
TEST(FinalResultAction, FieldCheckLooksBeforeTheCaretAndRefusesASelection) {
    struct Case {
        const char* name;
        std::string field;
        std::optional<int64_t> caret;
        std::string selected;
        std::string session;
        bool holds;
    };
    const Case cases[] = {
        {"caret at the end", "Dear Ann, hello there", 21, "", "hello there", true},
        {"caret unknown counts as the end", "Dear Ann, hello there", std::nullopt, "", "hello there", true},
        {"caret moved left", "Dear Ann, hello there", 8, "", "hello there", false},
        {"text after the caret is fine", "hello there. P.S.", 12, "", "hello there.", true},
        {"user edited the insertion", "Dear Ann, hello where", 21, "", "hello there", false},
        {"selection", "Dear Ann, hello there", 21, "there", "hello there", false},
        {"code points, not bytes", "héllo 👋 wörld", 13, "", "👋 wörld", true},
        {"caret past the end is the end", "abc", 99, "", "bc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fieldEndsWithSessionText(c.field, c.caret, c.selected, c.session), c.holds);
    }
    EXPECT_EQ(sessionTextAfterAppend("Hello.", "How are you?"), "Hello. How are you?");
    // With nothing before it, the burst becomes the whole session text, with no leading space.
    EXPECT_EQ(sessionTextAfterAppend("", "Hi"), "Hi");
}

// Where dictated text meets the text before it, as a new session's first text after what is before the
// caret or as a burst after its session's text, one space goes between them only where words meet
// that are both written with spaces between them.
TEST(FinalResultAction, TextIsSpacedFromTheWordBeforeItOnlyWhereBothAreWrittenWithSpaces) {
    struct Case {
        const char* name;
        std::string before;
        std::string text;
        bool spaced;
    };
    // Every row that keeps this text varies only the text before it, since it starts with a Latin
    // letter.
    const std::string said = "Dad did: Done";
    const Case cases[] = {
        {"after a letter", "OK Kit", said, true},
        {"after a digit", "Room 42", said, true},
        {"after a Cyrillic letter", "Привет", said, true},
        {"Cyrillic after Cyrillic", "Привет", "Как дела", true},
        {"after a decomposed accent", "cafe\u0301", said, true},
        {"after a closing parenthesis", "Done (d)", said, true},
        {"after a full stop", "Done.", said, true},
        {"after a question mark", "Done?", said, true},
        {"after a closing quote", "\"Done.\"", said, true},
        {"after an opening quote", "He said \"", said, false},
        {"after a space", "OK Kit ", said, false},
        {"after a line break", "OK Kit\n", said, false},
        {"after an opening parenthesis", "Done (", said, false},
        {"after nothing", "", said, false},
        // Text that belongs to the word before stays with it, as does text that brings its own space.
        {"text begins with a comma", "OK Kit", ", and more", false},
        {"text begins with a full stop", "OK Kit", ". Next", false},
        {"text begins with a closing parenthesis", "Done (d", ") too", false},
        {"text begins with a line break", "OK Kit", "\nNext", false},
        {"text begins with an opening parenthesis", "OK Kit", "(aside)", true},
        {"text begins with an emoji", "OK Kit", "\U0001F44D yes", true},
        // Chinese, Japanese and Thai put no space between their words, nor after their punctuation,
        // and none where they meet a script that does.
        {"Chinese after Chinese", "你好", "谢谢", false},
        {"Chinese after an ideographic full stop", "你好。", "谢谢", false},
        {"Japanese after Japanese", "こんにちは", "ありがとう", false},
        {"Thai after Thai", "สวัสดี", "ครับ", false},
        {"Latin after Chinese", "你好", said, false},
        {"Chinese after Latin", "OK Kit", "你好", false},
        {"Latin after Chinese closed by an ASCII full stop", "你好.", said, false},
        {"Latin after an ideographic full stop", "Done。", said, false},
        {"Latin after a full-width exclamation mark", "Done！", said, false},
        {"Chinese in corner brackets after Latin", "OK Kit", "「你好」", false},
        {"Latin after a prolonged sound mark", "コーヒー", said, false},
        {"Latin after an iteration mark", "時々", said, false},
        {"Latin after Thai", "สวัสดี", said, false},
        // Korean parts its words with spaces.
        {"Korean after Korean", "안녕하세요", "감사합니다", true},
        {"Latin after Korean", "안녕하세요", said, true},
        {"Korean after Latin", "OK Kit", "감사합니다", true},
        {"Latin after Hangul's compatibility letters", "좋아 ㅋㅋ", said, true},
        // A sentence ended by a symbol is ended all the same.
        {"after a per cent sign and a full stop", "It rose 5%.", said, true},
        {"after an emoji and a full stop", "Great 👍.", said, true},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The shared rows from test::kScriptJoins join the local table, so both functions are checked
    // against the same script pairs.
    for (const auto& row : test::kScriptJoins) all.push_back({row.name, row.first, row.second, row.spaced});
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        // The caret is put at the end of the before text, counted in code points, so that the
        // new-session rule and the append rule judge the same join and must agree.
        const int64_t end = icu::UnicodeString::fromUTF8(c.before).countChar32();
        EXPECT_EQ(needsSpaceBeforeNewSession(c.before, end, c.text), c.spaced) << "a new session";
        EXPECT_EQ(sessionTextAfterAppend(c.before, c.text), c.before + (c.spaced ? " " : "") + c.text)
            << "a burst appended to its session";
    }
}

// With the caret inside the field, only the character just before it counts. An unknown field or
// caret, or a caret outside 0..length, gives nullopt, except for an empty field, which gives
// false. In "OK Kit" caret 2 sits after "OK", a letter, so a space is needed; caret 3 sits after
// the space, so none is.
TEST(FinalResultAction, ANewSessionLooksBeforeTheCaretOfAFieldThatCanBeRead) {
    struct Case {
        const char* name;
        std::optional<std::string> field;
        std::optional<int64_t> caret;
        std::optional<bool> spaced;
    };
    const Case cases[] = {
        {"at the start of a full field", "OK Kit", 0, false},
        // The character before the caret counts, not the field's last one; a selection starts at the caret.
        {"caret in the middle, after a letter", "OK Kit", 2, true},
        {"caret in the middle, after a space", "OK Kit", 3, false},
        {"caret in the middle, after a Chinese character", "你好 OK", 2, false},
        {"field unknown", std::nullopt, 0, std::nullopt},
        {"caret unknown", "OK Kit", std::nullopt, std::nullopt},
        {"caret beyond the end", "OK Kit", 7, std::nullopt},
        {"caret before the start", "OK Kit", -1, std::nullopt},
        // An empty field has nothing before its caret, wherever the application puts it or cannot say.
        {"an empty field, caret unknown", "", std::nullopt, false},
        {"an empty field, caret beyond its end", "", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needsSpaceBeforeNewSession(c.field, c.caret, "Dad did: Done"), c.spaced);
    }
}

// With a usable caret the count is how far the caret moved, after minus before: 16 - 10 = 6 and 5
// - 3 = 2, even when text also changed in front. Without a caret after, the count is inferred from
// the texts and is nullopt when those around the old caret no longer match. A field unread before
// or now gives nullopt.
TEST(PartlyTyped, WhatArrivedIsWhatTheFieldShowsBetweenTheTextsAroundTheCaret) {
    struct Case {
        const char* name;
        FieldShown before;
        FieldShown after;
        std::optional<size_t> arrived;
    };
    const Case cases[] = {
        {"at the end", {"Shopping: ", 10, ""}, {"Shopping: please", 16, ""}, 6},
        {"between two texts", {"ab cd", 3, ""}, {"ab xyzcd", 6, ""}, 3},
        // Once a click took the focus to a list, Firefox shows the field without a caret (-1).
        {"the caret gone with the focus", {"ab cd", 3, ""}, {"ab xyzcd", -1, ""}, 3},
        {"the caret unknown", {"ab cd", 3, ""}, {"ab xyzcd", std::nullopt, ""}, 3},
        {"over a selection", {"ab old cd", 3, "old"}, {"ab xy cd", 5, ""}, 2},
        {"nothing yet", {"ab cd", 3, ""}, {"ab cd", -1, ""}, 0},
        {"characters, not bytes", {"", 0, ""}, {"e\u0301t\u00e9 \U0001F600", 6, ""}, 5},
        // More than the keys sent is the user's own typing, or the page's.
        {"more than was sent", {"", 0, ""}, {"abcdefghij", 10, ""}, 8},
        // Changed around the caret as well: only the text before the caret can tell.
        {"changed around, caret shown", {"ab cd", 3, ""}, {"xab yzcd", 5, ""}, 2},
        {"changed around, caret gone", {"ab cd", 3, ""}, {"xab yzcd", -1, ""}, std::nullopt},
        {"unread now", {"ab cd", 3, ""}, {std::nullopt, std::nullopt, ""}, std::nullopt},
        {"unread before", {"ab cd", std::nullopt, ""}, {"ab xyzcd", 6, ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument, 8, is how many characters were sent; the "more than was sent" row
        // shows 10 arriving capped at 8.
        EXPECT_EQ(charactersArrived(c.before, c.after, 8), c.arrived);
    }
}

// Chunk sizes are held to 1..48000. The VAD threshold is held to 0..1 as a float, and NaN becomes
// 0.5.
TEST(PipelineClamps, ChunkSizeAndThresholdAreClampedAtUse) {
    EXPECT_EQ(clampedChunkSize(0), 1);
    EXPECT_EQ(clampedChunkSize(-40), 1);
    EXPECT_EQ(clampedChunkSize(512), 512);
    EXPECT_EQ(clampedChunkSize(1'000'000), 48000);
    EXPECT_EQ(clampedVADThreshold(std::numeric_limits<double>::quiet_NaN()), 0.5f);
    EXPECT_EQ(clampedVADThreshold(-1), 0.0f);
    EXPECT_EQ(clampedVADThreshold(7), 1.0f);
    EXPECT_EQ(clampedVADThreshold(0.35), 0.35f);
}

}  // namespace
}  // namespace sorvano::coordinator
