/*
 * Runs MLXFormatterEngine against a stub interpreter script copied into a temporary folder; the
 * stub leaves its arguments, standard input, calls and process ids there for the tests to read
 * back. The model name given to the engine selects how the stub behaves, so one fixture covers
 * answers, failures, silence, floods of output, sleeping and ignoring termination. The tests cover
 * availability decided at construction, PATH lookup, how the prompt reaches the child, echo
 * stripping, cancellation and reaping, and concurrent calls. They also cover the AIFormatter
 * chain, which falls back to rule-based formatting or keeps the dictation on timeout.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "PostProcessing/AIFormatter.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "PostProcessing/MLXFormatterEngine.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A copy of the stub interpreter with the execute bit, in a folder of its own (the stub logs its
/// calls and saves what it was given beside itself).
class StubInterpreter {
public:
    // dir_ is declared before path_, so the temporary folder exists when path_ is built from it.
    // The permissions give the owner execute rights, which the engine needs to start the copy.
    explicit StubInterpreter(const std::string& name = "python-stub") : path_(dir_ / name) {
        fs::copy_file(test::fixturesDir() / "mlx_stub_python.sh", path_);
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    std::string path() const { return path_.string(); }
    const fs::path& folder() const { return dir_.path(); }
    // Reads a file the stub left beside itself. A file that was never written reads as an empty
    // string, which the checks that no child ran rely on.
    std::string file(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    std::string calls() const { return file("calls.log"); }
    // The pids file holds whitespace-separated process ids. An empty list means no child has
    // recorded itself yet.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::istringstream in(file("pids"));
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }

private:
    test::TempDir dir_;
    fs::path path_;
};

/// A reaped child no longer exists; a zombie still would.
bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Polls every 10ms for up to 3000 rounds, about 30 seconds, then checks once more. A slow machine
// gets time, but the wait never runs forever.
template <typename Predicate>
bool becomesTrue(Predicate predicate) {
    for (int i = 0; i < 3000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// A default-constructed stop_token never has a stop requested, so calls made without a cancel
// argument run to completion.
std::string generate(const MLXFormatterEngine& engine, const std::string& text, std::stop_token cancel = {}) {
    return engine.generate(text, "Fix it.", TextFormattingMode::clean, std::nullopt, cancel);
}

// Returns the diagnostic text of the AIFormatterError that was raised, or <no failure> when the
// call returned normally. Other exception types pass through to the test.
std::string failureOf(const MLXFormatterEngine& engine, const std::string& text, std::stop_token cancel = {}) {
    try {
        generate(engine, text, cancel);
    } catch (const AIFormatterError& error) {
        return error.diagnosticDescription();
    }
    return "<no failure>";
}

TEST(MLXFormatterEngine, AvailabilityIsDecidedAtConstruction) {
    StubInterpreter stub;
    StubInterpreter withoutModule("python-nomlx");

    // A model of only spaces trims to empty and fails before the interpreter is resolved or
    // probed, as the empty calls log shows.
    MLXFormatterEngine blankModel("   ", stub.path(), 256, true);
    EXPECT_FALSE(blankModel.isAvailable());
    EXPECT_EQ(blankModel.availabilityReason(), "missing model identifier");
    EXPECT_EQ(blankModel.pythonPath(), stub.path());
    EXPECT_EQ(stub.calls(), "");  // neither resolved nor probed

    // A path that does not exist and a directory both count as not found. The given string is kept
    // as pythonPath.
    for (std::string missing : {(stub.folder() / "absent").string(), stub.folder().string()}) {
        MLXFormatterEngine engine("m", missing, 256, true);
        EXPECT_FALSE(engine.isAvailable());
        EXPECT_EQ(engine.availabilityReason(), "python executable not found: " + missing);
        EXPECT_EQ(engine.pythonPath(), missing);
    }

    // With probing off, the engine is available without running anything. The model name is
    // trimmed, and a limit of 10 is raised to 32.
    MLXFormatterEngine unprobed(" m ", stub.path(), 10, false);
    EXPECT_TRUE(unprobed.isAvailable());
    EXPECT_EQ(unprobed.availabilityReason(), std::nullopt);
    EXPECT_EQ(unprobed.modelIdentifier(), "m");
    EXPECT_EQ(unprobed.maxTokens(), 32);
    EXPECT_EQ(unprobed.name(), "mlx");
    EXPECT_EQ(stub.calls(), "");

    // Probing runs the interpreter once with -c import mlx_lm. The python-nomlx copy fails that
    // probe and reports the module as unavailable.
    MLXFormatterEngine probed("m", stub.path(), 256, true);
    EXPECT_TRUE(probed.isAvailable());
    EXPECT_EQ(stub.calls(), "-c import mlx_lm\n");

    MLXFormatterEngine noModule("m", withoutModule.path(), 256, true);
    EXPECT_FALSE(noModule.isAvailable());
    EXPECT_EQ(noModule.availabilityReason(), "mlx_lm module unavailable");
    EXPECT_EQ(noModule.pythonPath(), withoutModule.path());
}

TEST(MLXFormatterEngine, BareCommandNameIsResolvedThroughWhich) {
    StubInterpreter stub("sorvano-stub-python");
    // Resolution happens in the constructor, so PATH is widened only around the two constructions
    // and restored before the checks, which keeps later tests unaffected.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (stub.folder().string() + ":" + savedPath).c_str(), 1);
    MLXFormatterEngine engine("m", "sorvano-stub-python", 256, true);
    MLXFormatterEngine unknown("m", "sorvano-no-such-interpreter", 256, true);
    ::setenv("PATH", savedPath.c_str(), 1);

    EXPECT_TRUE(engine.isAvailable());
    EXPECT_EQ(engine.pythonPath(), stub.path());
    EXPECT_FALSE(unknown.isAvailable());
    EXPECT_EQ(unknown.availabilityReason(), "python executable not found: sorvano-no-such-interpreter");
    // Only the last character is checked, because the folder that holds sh differs between
    // systems.
    EXPECT_EQ(MLXFormatterEngine::resolveExecutablePath("sh").value_or("").back(), 'h');
}

TEST(MLXFormatterEngine, PromptTravelsOnStandardInputNotOnTheCommandLine) {
    StubInterpreter stub;
    MLXFormatterEngine engine("record", stub.path(), 300, true);
    const std::string text = "my secret dictation";
    const std::string prompt = "You are a dictation formatter.\n\nField text: private notes";
    // The prompt reaches the child on standard input, joined to the text by a blank line and an
    // Input text header. The arguments carry only - for the prompt, the stored token limit and
    // temperature 0. The log checks show that neither private string reached the command line.
    EXPECT_EQ(engine.generate(text, prompt, TextFormattingMode::email, "custom", {}), "Recorded answer.");

    EXPECT_EQ(stub.file("args"), "-m\nmlx_lm.generate\n--model\nrecord\n--prompt\n-\n--max-tokens\n300\n--temp\n0\n");
    EXPECT_EQ(stub.file("stdin"), prompt + "\n\nInput text:\n" + text);
    EXPECT_EQ(stub.calls().find("secret"), std::string::npos);
    EXPECT_EQ(stub.calls().find("private"), std::string::npos);

    // The warm-up is one short generation of 8 tokens, below the floor of the stored limit.
    engine.warmup({});
    EXPECT_EQ(stub.file("args"), "-m\nmlx_lm.generate\n--model\nrecord\n--prompt\n-\n--max-tokens\n8\n--temp\n0\n");
    EXPECT_EQ(stub.file("stdin"), "Warm up formatter.");
}

TEST(MLXFormatterEngine, ChildOutcomes) {
    StubInterpreter stub;
    struct Case {
        std::string model;
        std::string answer;
        std::string failure;
    };
    // The model name picks the stub's behaviour. Echo output is stripped down to the answer.
    // Silent and binary output give an empty answer, not an error. A failing child's standard
    // error becomes the processFailed message, which is empty when the child wrote nothing.
    const std::vector<Case> cases{
        {"answer", "Formatted answer.", ""},
        {"echo", "Formatted answer.", ""},
        {"silent", "", ""},
        {"binary", "", ""},
        {"fail", "", "processFailed(\"model weights missing\")"},
        {"blank-err", "", "processFailed(\"\")"},
    };
    for (const auto& c : cases) {
        MLXFormatterEngine engine(c.model, stub.path(), 256, false);
        if (c.failure.empty()) {
            EXPECT_EQ(generate(engine, "hello there"), c.answer) << c.model;
        } else {
            EXPECT_EQ(failureOf(engine, "hello there"), c.failure) << c.model;
        }
    }
}

TEST(MLXFormatterEngine, StripPromptEcho) {
    struct Case {
        std::string output, input, expected;
    };
    // The cases show that the match is case-sensitive and that the text following the echoed input
    // is trimmed, so "Hello then hello: done" keeps ": done". Whitespace-only output comes back
    // untouched. An empty remainder, as in " hello \n", leaves the trimmed whole output.
    const std::vector<Case> cases{
        {"  \n", "in", "  \n"},
        {" hello \n", "hello", "hello"},
        {"prompt hello\nHello.\n", "hello", "Hello."},
        {"prompt then hello", "hello", "prompt then hello"},
        {"no echo at all", "hello", "no echo at all"},
        {"Hello then hello: done", "hello", ": done"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MLXFormatterEngine::stripPromptEcho(c.output, c.input), c.expected) << c.output;
    }
}

TEST(MLXFormatterEngine, UnavailableEngineStartsNothing) {
    StubInterpreter stub;
    // An empty model makes the engine unavailable. generate raises backendUnavailable, warm-up
    // returns quietly, and no child is started.
    MLXFormatterEngine engine("", stub.path(), 256, true);
    EXPECT_EQ(failureOf(engine, "x"), "backendUnavailable");
    EXPECT_NO_THROW(engine.warmup({}));
    EXPECT_EQ(stub.calls(), "");
}

TEST(MLXFormatterEngine, ChildThatCannotStartRaisesTheSystemError) {
    StubInterpreter stub;
    MLXFormatterEngine engine("answer", stub.path(), 256, false);
    // Probing is off and the file existed at construction. Removing it afterwards makes the start
    // itself fail, which surfaces as std::system_error, not as an AIFormatterError.
    fs::remove(stub.path());
    EXPECT_THROW(generate(engine, "x"), std::system_error);
}

TEST(MLXFormatterEngine, ChattyChildIsDrainedWhileItRuns) {
    StubInterpreter stub;
    MLXFormatterEngine engine("chatty", stub.path(), 256, false);
    // Reading only after the exit would leave this child blocked on a full pipe for good.
    std::string answer = generate(engine, "hello");
    // The answer keeps all 200000 bytes of chatter plus the final line, so the output is kept
    // whole, not cut.
    EXPECT_EQ(answer.size(), 200000u + std::string("\nChatty answer.").size());
    EXPECT_EQ(answer.substr(answer.size() - 14), "Chatty answer.");
}

TEST(MLXFormatterEngine, ChildThatNeverReadsALargePromptNeitherStallsNorSignalsUs) {
    StubInterpreter stub;
    // The failing child's own message still comes back, so the broken write of the prompt is not
    // reported in its place.
    MLXFormatterEngine engine("fail", stub.path(), 256, false);
    // Far more than a pipe holds: the writer meets a closed pipe, which must not raise SIGPIPE here.
    EXPECT_EQ(failureOf(engine, std::string(300000, 'w')), "processFailed(\"model weights missing\")");
}

TEST(MLXFormatterEngine, CancelBeforeTheChildRunsStillEndsIt) {
    StubInterpreter stub;
    MLXFormatterEngine engine("sleep", stub.path(), 256, false);
    std::stop_source cancel;
    // The stop is requested before generate starts. The call still fails with processFailed, and
    // any child that was recorded is gone.
    cancel.request_stop();
    EXPECT_EQ(failureOf(engine, "x", cancel.get_token()).rfind("processFailed(", 0), 0u);
    for (pid_t pid : stub.pids()) EXPECT_TRUE(processGone(pid)) << pid;
}

TEST(MLXFormatterEngine, ChildIgnoringTerminationIsKilledAndReaped) {
    StubInterpreter stub;
    MLXFormatterEngine engine("stubborn", stub.path(), 256, false);
    std::stop_source cancel;
    std::string failure;
    std::thread call([&] { failure = failureOf(engine, "x", cancel.get_token()); });
    // Cancelling only after the stub has written its pid makes sure the stop reaches a running
    // child. The assertion fails the test if no child appears within the polling window.
    ASSERT_TRUE(becomesTrue([&] { return !stub.pids().empty(); }));
    cancel.request_stop();
    call.join();
    EXPECT_EQ(failure.rfind("processFailed(", 0), 0u);
    // Exactly one child ran, and it no longer exists even as a zombie, so it was both killed and
    // waited for.
    ASSERT_EQ(stub.pids().size(), 1u);
    EXPECT_TRUE(processGone(stub.pids()[0]));
}

TEST(MLXFormatterEngine, ConcurrentRequestsEachGetTheirOwnChild) {
    StubInterpreter stub;
    MLXFormatterEngine engine("echo", stub.path(), 256, false);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    // Six threads share one engine and each must get its own answer. A shared child or pipe would
    // show up as fewer than six right answers.
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            if (generate(engine, "request text") == "Formatted answer.") ++right;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right, 6);
}

TEST(AIFormatterWithMlxChain, AnswersFromTheChildThenFallsBackToTheRules) {
    StubInterpreter stub;
    ScopedLogCapture log;
    const EnvironmentMap env{{"SORVANO_MLX_PYTHON", stub.path()}};

    // The echo model answers, so the chain returns the child's text without marking a fallback.
    AIFormatter answering(buildFormatterEngine(std::string("echo"), env), 5000, buildFormatterLimits(env));
    auto output = answering.format("hello world", TextFormattingMode::clean);
    EXPECT_EQ(output.text, "Formatted answer.");
    EXPECT_FALSE(output.usedFallback);

    // Selecting the mlx backend with the fail model makes the primary backend fail. The rule-based
    // formatter then capitalises the text and ends the sentence, and the failure is logged with
    // its diagnostic.
    EnvironmentMap failing = env;
    failing["SORVANO_AI_BACKEND"] = "mlx";
    failing["SORVANO_MLX_MODEL"] = "fail";
    AIFormatter fallingBack(buildFormatterEngine(std::nullopt, failing), 5000, buildFormatterLimits(failing));
    output = fallingBack.format("hello world", TextFormattingMode::clean);
    EXPECT_EQ(output.text, "Hello world.");
    EXPECT_FALSE(output.usedFallback);  // the rules answered inside the chain
    EXPECT_TRUE(log.contains(
        "[LLM] primary backend 'mlx' failed, falling back: processFailed(\"model weights missing\")"));
}

TEST(AIFormatterWithMlxChain, TimeOutEndsTheChildAndKeepsTheDictation) {
    StubInterpreter stub;
    ScopedLogCapture log;
    const EnvironmentMap env{
        {"SORVANO_MLX_PYTHON", stub.path()}, {"SORVANO_AI_BACKEND", "mlx"}, {"SORVANO_MLX_MODEL", "sleep"}};
    {
        // The sleep model outlasts the time limit of 300, so the result is the untouched
        // dictation, with usedFallback set and errorDescription timedOut. The inner block destroys
        // the formatter before the pid check below.
        AIFormatter formatter(buildFormatterEngine(std::nullopt, env), 300, buildFormatterLimits(env));
        const std::string text = "please keep every word of this";
        auto output = formatter.format(text, TextFormattingMode::clean);
        EXPECT_EQ(output.text, text);
        EXPECT_TRUE(output.usedFallback);
        EXPECT_EQ(output.errorDescription, "timedOut");
        // The chain still asked the rules after the child was ended; that late answer was dropped.
        EXPECT_TRUE(log.contains("[LLM] primary backend 'mlx' failed"));
    }
    // The request's child and the background warm-up's child are both ended and reaped.
    for (pid_t pid : stub.pids()) EXPECT_TRUE(processGone(pid)) << pid;
}

}  // namespace
}  // namespace sorvano
