/*
 * Drives TDTDecoder through a scripted backend that returns canned step outputs and records every
 * call, so each test can read from the call log which target, frame and states a run received.
 * Step outputs come in two forms: logitsStep packs joint rows of token logits plus five duration
 * logits for the decoder to score itself, while predictedStep hands over a ready token and
 * duration. Harness binds one decoder to its call log. The SentencePieceLikeTokenizer tests at the
 * end check how pieces become text and how vocabulary files are read or rejected.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ASR/TDTDecoder.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// One recorded backend run. Each state is kept only by its first element, which is enough because
// every state vector the scripts build is filled with a single value.
struct Call {
    int32_t target;
    int64_t timeIndex;
    float state1;  // first element of each state passed in
    float state2;
};

// A scripted backend: answers each run from a function of the run number and records the calls.
class ScriptedBackend final : public TDTDecoderBackend {
public:
    using Script = std::function<DecoderStepOutput(size_t run, const Call& call)>;
    // calls_ is a reference, so the vector must outlive the backend. Harness declares calls before
    // decoder, so the vector is built first and destroyed last.
    ScriptedBackend(Script script, std::vector<Call>& calls) : script_(std::move(script)), calls_(calls) {}

    DecoderStepOutput runDecoderStep(const EncoderOutput&, int32_t targetToken, const std::vector<float>& state1,
                                     const std::vector<float>& state2, int64_t timeIndex) override {
        // The call is recorded before the script runs, so the run number handed to the script is
        // this call's index in calls_. at(0) throws if the decoder passes an empty state.
        calls_.push_back({targetToken, timeIndex, state1.at(0), state2.at(0)});
        return script_(calls_.size() - 1, calls_.back());
    }

private:
    Script script_;
    std::vector<Call>& calls_;
};

// Builds the pieces ▁p0 to ▁p(count−1). The leading marker is why decoded runs come out as
// space-separated words such as "p17 p3".
std::vector<std::string> pieces(size_t count) {
    std::vector<std::string> vocabulary;
    for (size_t i = 0; i < count; ++i) vocabulary.push_back("\u2581p" + std::to_string(i));
    return vocabulary;
}

// Holds count frames of 1024 zeros. The scripted backend ignores the values, so only the frame
// count matters.
EncoderOutput frames(int64_t count) { return EncoderOutput{std::vector<float>(static_cast<size_t>(1024 * count)), count, 1024}; }

// Holds 1280 copies of value, so a state can be recognised by its first element, which is what
// Call records.
std::vector<float> state(float value) { return std::vector<float>(1280, value); }

// One joint row: token logits (vocabulary + blank) with a winner, then five duration logits.
std::vector<float> row(size_t tokenLogits, int64_t token, int64_t durationClass) {
    // Layout is tokenLogits entries, the last of which is blank in these tests, followed by five
    // duration classes. For example, row(9, 3, 0) has 14 values, with 5.0 at index 3 and at index
    // 9 and 0 everywhere else.
    std::vector<float> values(tokenLogits + 5, 0.0f);
    values[static_cast<size_t>(token)] = 5.0f;
    values[tokenLogits + static_cast<size_t>(durationClass)] = 5.0f;
    return values;
}

// Concatenates the rows frame after frame and reports the row width, duration logits included, as
// vocabSize (14 for row(9, …)). predictedToken stays empty, which sends the decoder down the
// logits path. state2 is the negation of state1, so the two states never match.
DecoderStepOutput logitsStep(std::vector<std::vector<float>> rows, float stateValue) {
    DecoderStepOutput out;
    out.vocabSize = static_cast<int64_t>(rows.front().size());
    for (auto& r : rows) out.logits.insert(out.logits.end(), r.begin(), r.end());
    out.state1 = state(stateValue);
    out.state2 = state(-stateValue);
    out.predictedDuration = 1;
    return out;
}

// Token and duration come ready-made. The single dummy logit with vocabSize 1 only matters once
// predictedToken is cleared, as the failure test does.
DecoderStepOutput predictedStep(int32_t token, std::optional<int32_t> duration, float stateValue) {
    DecoderStepOutput out;
    out.logits = {0.0f};
    out.vocabSize = 1;
    out.state1 = state(stateValue);
    out.state2 = state(stateValue);
    out.predictedToken = token;
    out.predictedDuration = duration;
    return out;
}

struct Harness {
    std::vector<Call> calls;
    TDTDecoder decoder;
    Harness(size_t vocabulary, ScriptedBackend::Script script)
        : decoder(std::make_unique<ScriptedBackend>(std::move(script), calls), SentencePieceLikeTokenizer(pieces(vocabulary))) {}
};

// Binary mode writes "\r\n" exactly as given, which the line-format test relies on.
std::string writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

}  // namespace

// Blank is the index just past the vocabulary, so 1024 for 1024 pieces. With six frames and blank
// advancing four each time, runs happen at frames 0 and 4, and frame 8 lies past the end.
TEST(TDTDecoder, NoFramesMeansNoRunAndTheFirstRunStartsFromBlankAndZeros) {
    Harness h(1024, [](size_t, const Call&) { return predictedStep(1024, 4, 1.0f); });
    EXPECT_EQ(h.decoder.decode(frames(0)), "");
    EXPECT_TRUE(h.calls.empty());
    EXPECT_EQ(h.decoder.blankIndex(), 1024);

    EXPECT_EQ(h.decoder.decode(frames(6)), "");
    ASSERT_EQ(h.calls.size(), 2u) << "blank advancing 4 frames each run";
    EXPECT_EQ(h.calls[0].target, 1024);
    EXPECT_EQ(h.calls[0].timeIndex, 0);
    EXPECT_EQ(h.calls[0].state1, 0.0f);
    EXPECT_EQ(h.calls[1].timeIndex, 4);
    EXPECT_EQ(h.calls[1].state1, 1.0f) << "the predicted path always takes the step's states";
}

// The expected limit is max(256, 8 × frames): one frame and 32 frames both give 256, and 33 frames
// give 264.
TEST(TDTDecoder, TheRunLimitIsEightRunsPerFrameButAtLeast256) {
    for (auto [count, limit] : std::vector<std::pair<int64_t, size_t>>{{1, 256}, {32, 256}, {33, 264}}) {
        // A piece with duration 0 keeps the frame forever: only the run limit ends the decode.
        Harness h(8, [](size_t, const Call&) { return logitsStep({row(9, 3, 0)}, 1.0f); });
        std::string text = h.decoder.decode(frames(count));
        EXPECT_EQ(h.calls.size(), limit) << count;
        EXPECT_EQ(text.substr(0, 6), "p3 p3 ");
    }
}

TEST(TDTDecoder, LogitsPathPicksLowestIndexOnTiesAndMapsDurationClasses) {
    Harness h(8, [](size_t run, const Call&) {
        if (run == 0) {
            std::vector<float> tied(9 + 5, 0.0f);  // every token logit equal: token 0
            float durations[] = {1, 3, 3, 0, 0};  // classes 1 and 2 tie: class 1, duration 1
            std::copy(std::begin(durations), std::end(durations), tied.begin() + 9);
            return logitsStep({tied}, 7.0f);
        }
        return logitsStep({row(9, 8, 4)}, 9.0f);  // blank, duration 4
    });
    // Run 0 emits p0 and moves to frame 1. Run 1 there is blank with duration 4, which reaches
    // frame 5, past the three frames, so decoding stops after two runs.
    EXPECT_EQ(h.decoder.decode(frames(3)), "p0");
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_EQ(h.calls[1].target, 0);
    EXPECT_EQ(h.calls[1].timeIndex, 1);
    EXPECT_EQ(h.calls[1].state1, 7.0f) << "an emitted piece takes the step's states";
}

// Each row holds 1029 token logits: 1028 pieces plus blank at index 1028. Duration class 1 makes
// each decode a single run over the single frame.
TEST(TDTDecoder, ScoringFollowsTheStrictlyGreaterRuleAcrossWholeRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<std::pair<size_t, float>> set;  // positions in a row of 1029 token logits
        int64_t token;
    };
    const Case cases[] = {
        {{{1027, 2.0f}}, 1027},                   // in the tail after the last full block
        {{{17, 3.0f}, {900, 3.0f}}, 17},          // ties: the lowest index
        {{{0, nan}, {5, 9.0f}}, 0},               // nothing is greater than a leading NaN
        {{{3, nan}, {700, 1.0f}}, 700},           // a later NaN never wins
        {{{12, -1.0f}}, 0},                       // all zeros but one lower value
    };
    for (const auto& c : cases) {
        std::vector<float> row(1029 + 5, 0.0f);
        for (auto [position, value] : c.set) row[position] = value;
        row[1029 + 1] = 1.0f;  // duration class 1
        Harness h(1028, [row](size_t, const Call&) { return logitsStep({row}, 0); });
        ScopedLogCapture quiet;
        std::string text = h.decoder.decode(frames(1));
        EXPECT_EQ(text, c.token < 1028 ? "p" + std::to_string(c.token) : "") << c.token;
    }
}

TEST(TDTDecoder, BlanksAdvanceWithinOneStepOutputAndPiecesRunAgain) {
    // One row per frame: frame 0 blank (duration class 0 still advances one), frame 1 a piece with
    // duration 0 (same frame, new run), then blank to the end.
    Harness h(8, [](size_t run, const Call& call) {
        std::vector<std::vector<float>> rows;
        for (int64_t f = 0; f < 4; ++f) {
            if (run == 0 && f == 1) rows.push_back(row(9, 5, 0));
            else rows.push_back(row(9, 8, 0));
        }
        (void)call;
        return logitsStep(rows, static_cast<float>(run + 1));
    });
    // Run 0 reads frame 0's blank and moves to frame 1, then reads frame 1's piece 5 with duration
    // 0. So run 1 starts at frame 1 with target 5 and run 0's states, and its rows are all blank.
    EXPECT_EQ(h.decoder.decode(frames(4)), "p5");
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_EQ(h.calls[1].timeIndex, 1) << "duration 0 keeps the frame";
    EXPECT_EQ(h.calls[1].target, 5);
    EXPECT_EQ(h.calls[1].state1, 1.0f);
}

TEST(TDTDecoder, SchemaOneBlanksKeepStatesWhileSchemaTwoBlanksReplaceThem) {
    // Fewer rows than frames: rows are read one after another.
    Harness first(8, [](size_t run, const Call&) {
        if (run == 0) return logitsStep({row(9, 8, 1), row(9, 2, 1)}, 5.0f);
        return logitsStep({row(9, 8, 4), row(9, 8, 4)}, 6.0f);
    });
    // Run 0 takes its first row as frame 0 (blank, moving to frame 1) and its second row as frame
    // 1 (p2, moving to frame 2). So run 1 starts at frame 2 with run 0's states.
    EXPECT_EQ(first.decoder.decode(frames(10)), "p2");
    ASSERT_GE(first.calls.size(), 2u);
    EXPECT_EQ(first.calls[1].timeIndex, 2);
    EXPECT_EQ(first.calls[1].state1, 5.0f) << "taken with the piece, not with the blank before it";

    Harness second(8, [](size_t run, const Call&) {
        // Run 0 is blank with no duration, yet run 1 still receives its state 3.0 and starts one
        // frame on. Run 1 is blank with duration 9, which passes the five frames.
        return run == 0 ? predictedStep(8, std::nullopt, 3.0f) : predictedStep(8, 9, 4.0f);
    });
    EXPECT_EQ(second.decoder.decode(frames(5)), "");
    ASSERT_EQ(second.calls.size(), 2u);
    EXPECT_EQ(second.calls[1].state1, 3.0f);
    EXPECT_EQ(second.calls[1].timeIndex, 1) << "an absent duration advances one frame";
}

TEST(TDTDecoder, PredictedTokensAppendAndAdvanceByTheirDuration) {
    Harness h(32, [](size_t run, const Call&) {
        switch (run) {
            case 0: return predictedStep(17, 0, 1.0f);  // duration 0 advances one frame
            case 1: return predictedStep(3, 3, 1.0f);
            default: return predictedStep(32, 1, 1.0f);
        }
    });
    // p17 at frame 0 moves to frame 1 despite its duration 0, and p3 at frame 1 moves to frame 4.
    // Blanks (index 32) of duration 1 then run at frames 4 and 5, and frame 6 ends the decode, for
    // four runs in all.
    EXPECT_EQ(h.decoder.decode(frames(6)), "p17 p3");
    ASSERT_EQ(h.calls.size(), 4u);
    EXPECT_EQ(h.calls[1].timeIndex, 1);
    EXPECT_EQ(h.calls[1].target, 17);
    EXPECT_EQ(h.calls[2].timeIndex, 4);
    EXPECT_EQ(h.calls[3].timeIndex, 5);
}

TEST(TDTDecoder, UnreadableLogitsFailWithTheirTexts) {
    // The three cases are: a row of 5 against 1024 pieces plus blank; a width of 1030 (1024 + 1 +
    // 5) with one value removed, so the buffer is no whole number of rows; and a predicted step
    // with no token, whose one-value logits get read instead.
    const std::pair<DecoderStepOutput, std::string> cases[] = {
        {logitsStep({std::vector<float>(5, 0.0f)}, 0), "Unexpected decoder vocab size: 5"},
        {[] {
             auto step = logitsStep({std::vector<float>(1030, 0.0f)}, 0);
             step.logits.pop_back();
             return step;
         }(),
         "Decoder logits buffer shape is invalid"},
        {[] {
             auto step = predictedStep(0, 1, 0);
             step.predictedToken.reset();  // a second-scheme step whose token could not be read
             return step;
         }(),
         "Unexpected decoder vocab size: 1"},
    };
    for (const auto& [step, text] : cases) {
        // The init-capture copies this case's step into the lambda, so every run returns it.
        Harness h(1024, [step = step](size_t, const Call&) { return step; });
        try {
            h.decoder.decode(frames(2));
            // Reached only when decode returns instead of throwing.
            ADD_FAILURE() << text;
        } catch (const OnnxRuntimeError& error) {
            EXPECT_EQ(error.kind(), OnnxRuntimeError::Kind::inferenceFailed);
            EXPECT_EQ(error.payload(), text);
        }
    }
}

TEST(TDTDecoder, TokensBeyondTheVocabularyAreSkippedWithALogLine) {
    ScopedLogCapture logs;
    Harness h(3, [](size_t run, const Call&) { return run == 0 ? predictedStep(2000, 1, 0) : predictedStep(1, 1, 0); });
    // Token 2000 is out of range for three pieces and is dropped, yet its duration still moves the
    // decode to frame 1, where p1 is emitted. Without that advance, run 1 would start at frame 0
    // and produce "p1 p1".
    EXPECT_EQ(h.decoder.decode(frames(2)), "p1");
    EXPECT_TRUE(logs.contains("[TDTDecoder] token ID 2000 exceeds tokenizer vocabulary (3), skipping")) << logs.text();
}

TEST(TDTDecoder, AVocabularyThatDoesNotFitTheLogitsIsReportedOnce) {
    ScopedLogCapture logs;
    // The model scores 1024 pieces plus blank; the vocabulary holds 3.
    Harness h(3, [](size_t, const Call&) { return logitsStep({row(1025, 1024, 1)}, 0); });
    h.decoder.decode(frames(2));
    h.decoder.decode(frames(2));
    const std::string text = logs.text();
    const std::string warning = "vocabulary holds 3 pieces but the decoder model scores 1024 pieces plus blank";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    // The second search starts one past the first match, so any repeat across both decodes fails
    // this check.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "once per decoder";

    ScopedLogCapture quiet;
    // 1024 pieces match the 1025 token logits, so no warning is expected.
    Harness fitting(1024, [](size_t, const Call&) { return logitsStep({row(1025, 1024, 1)}, 0); });
    fitting.decoder.decode(frames(2));
    EXPECT_FALSE(quiet.contains("vocabulary holds"));
}

TEST(SentencePieceTokenizer, JoinsPiecesIntoText) {
    SentencePieceLikeTokenizer tokenizer(
        {"<unk>", "\u2581hello", "\u2581wor", "ld", "a  b", "\u2581", "\u2581\u2581x", "\t\u2003end "});
    // ▁ starts a new word. <unk> (id 0) and ids outside the vocabulary are dropped. Runs of
    // whitespace collapse to one space and both ends are trimmed, tab and em space included. Only
    // the first ▁ of "▁▁x" becomes a space.
    const std::pair<std::vector<int64_t>, std::string> cases[] = {
        {{1, 2, 3}, "hello world"},
        {{0, -1, 1, 99, 3}, "hellold"},
        {{4}, "a b"},
        {{}, ""},
        {{5, 5, 1}, "hello"},
        {{1, 6}, "hello \u2581x"},
        {{7, 1}, "end hello"},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(tokenizer.decode(ids), text);
}

TEST(SentencePieceTokenizer, ReadsJsonArraysAndPieceIdLines) {
    TempDir dir;
    auto json = SentencePieceLikeTokenizer::fromFile(writeText(dir / "v.json", "[\"<unk>\", \"\\u2581a\", \"b\"]"));
    EXPECT_EQ(json.vocabulary(), (std::vector<std::string>{"<unk>", "\u2581a", "b"}));

    // Each line holds a piece and its id. Pieces are placed by id, not by file order, "\r\n"
    // endings are accepted, and <blk> is left out of the vocabulary.
    auto lines = SentencePieceLikeTokenizer::fromFile(
        writeText(dir / "vocabulary.txt", "<unk> 0\r\n\u2581a 1\n\u2581c 3\nb 2\n<blk> 4\n\n"));
    EXPECT_EQ(lines.vocabulary(), (std::vector<std::string>{"<unk>", "\u2581a", "b", "\u2581c"}));
    EXPECT_EQ(lines.size(), 4) << "the blank line is not a piece";

    // Each bad file must fail with invalidFormat and a message containing the given text. The
    // cases are a JSON object, a non-string element, unterminated JSON, a line without an id, a
    // non-numeric id, a repeated id, a gap in the ids, only the blank, and whitespace alone.
    const std::pair<std::string, std::string> invalid[] = {
        {"{\"pieces\": []}", "not a JSON array of strings"},
        {"[\"a\", 3]", "not a JSON array of strings"},
        {"[\"a\", \"b\"", "not valid JSON"},
        {"a 0\nb\n", "line 2: expected a piece and its id"},
        {"a 0\nb x\n", "line 2: the id is not a whole number"},
        {"a 0\nb 0\n", "missing or repeated id 0"},
        {"a 0\nb 5\n", "missing or repeated id 5"},
        {"<blk> 0\n", "no pieces besides the blank"},
        {"  \n", "is empty"},
    };
    for (const auto& [text, message] : invalid) {
        try {
            SentencePieceLikeTokenizer::fromFile(writeText(dir / "bad.txt", text));
            ADD_FAILURE() << text;
        } catch (const VocabularyError& error) {
            EXPECT_EQ(error.kind(), VocabularyError::Kind::invalidFormat);
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
    try {
        // A file that does not exist is reported as unreadable rather than badly formatted.
        SentencePieceLikeTokenizer::fromFile((dir / "missing.json").string());
        ADD_FAILURE();
    } catch (const VocabularyError& error) {
        EXPECT_EQ(error.kind(), VocabularyError::Kind::unreadable);
    }
}
