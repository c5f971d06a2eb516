/*
 * Runs the built sorvano-postprocess binary as a child process and checks its JSON output, exit
 * status and error text. runTool builds one shell command: a 60-second KILL timeout, an emptied
 * environment with three SORVANO_ switches, and every argument single-quoted. Its stdout and
 * stderr go to files in a temporary folder, and those files are read back before the folder goes
 * away. The tests cover the deterministic steps, profile and context handling with the rule-based
 * backend, repair of text that is not UTF-8, and the refusals that end with status 1 or 2.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "TestSupport.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Outcome of one tool run: the status from test::runCommand and the two captured streams as raw
// text.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Makes text into one shell word by wrapping it in single quotes and turning each embedded quote
// into '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Fixtures are read from the source tree, not the build tree.
fs::path fixture(const std::string& name) { return test::sourceDir() / "tests" / "PostProcessing" / "fixtures" / name; }

/// Runs the built tool with the AI switch and backend given, everything else from a clean environment.
ToolRun runTool(const std::vector<std::string>& args, const std::string& aiEnabled = "0",
                const std::string& postProcessingEnabled = "1") {
    fs::path tool = test::buildDir() / "bin" / "sorvano-postprocess";
    // Failing here with the expected path reads more clearly than a shell error about a missing
    // command.
    if (!fs::exists(tool)) throw std::runtime_error("build the sorvano-postprocess target first: " + tool.string());
    // Holds the out and err files; both are read before the function returns and the folder is
    // removed.
    test::TempDir dir;
    // A tool that waits for ever on an input is a failure of the test, not a hung suite.
    std::string command = "timeout -s KILL 60 env -i SORVANO_POST_PROCESSING_ENABLED=" + postProcessingEnabled +
                          " SORVANO_AI_FORMATTING_ENABLED=" + aiEnabled + " SORVANO_AI_BACKEND=rule-based " +
                          quoted(tool.string());
    // Quoting every argument keeps a dictation with spaces, or an argument holding quotes, as a
    // single argv entry.
    for (const auto& arg : args) command += " " + quoted(arg);
    command += " >" + quoted((dir / "out").string()) + " 2>" + quoted((dir / "err").string());
    int status = test::runCommand(command);
    return ToolRun{status, slurp(dir / "out"), slurp(dir / "err")};
}

TEST(PostprocessTool, DeterministicStepsWithADictionary) {
    // The AI switch is left at "0", so only the deterministic steps run and aiLatencyMs is 0;
    // appliedTransforms lists the steps that changed the text, in the order they ran.
    auto run = runTool({"--mode", "clean", "--app-id", "slack", "--dict", fixture("dictionary.json").string(),
                        "um the k8s colours comma please"});
    ASSERT_EQ(run.status, 0) << run.err;
    json result = json::parse(run.out);
    EXPECT_EQ(result["text"], "the Kubernetes colors, please");
    EXPECT_EQ(result["shouldInject"], true);
    EXPECT_EQ(result["mode"], "clean");
    EXPECT_EQ(result["profile"], "Slack");
    EXPECT_EQ(result["appliedTransforms"], (json{"filler-removal", "voice-commands", "custom-vocabulary"}));
    EXPECT_EQ(result["aiLatencyMs"], 0);
    EXPECT_TRUE(result["fallbackReason"].is_null());
    EXPECT_TRUE(result["deterministicLatencyMs"].is_number());
}

TEST(PostprocessTool, ProfileContextAndTheRuleBasedFormatter) {
    // The AI switch is "1" with the rule-based backend. The reported mode is "bullets" although
    // --mode says clean, so the gedit entry in the profiles fixture decides the mode.
    auto run = runTool({"--mode", "clean", "--app-id", "gedit", "--profiles", fixture("profiles.json").string(),
                        "--context-file", fixture("context.json").string(), "--previous", "Earlier.",
                        "buy milk period todo call bob"},
                       "1");
    ASSERT_EQ(run.status, 0) << run.err;
    json result = json::parse(run.out);
    EXPECT_EQ(result["mode"], "bullets");
    EXPECT_EQ(result["profile"], "Text Editor");
    EXPECT_EQ(result["appliedTransforms"], (json{"voice-commands", "custom-vocabulary", "ai-format"}));
    EXPECT_TRUE(result["fallbackReason"].is_null());
    // The rule-based engine formats the new words alone: the earlier insertion stays where it is.
    EXPECT_EQ(result["revisesPreviousInjection"], false);
    EXPECT_NE(result["text"].get<std::string>().find("TODO"), std::string::npos);
}

TEST(PostprocessTool, TextThatIsNotUTF8StillGivesAResult) {
    // Runs with post-processing on and then off: on both paths the lone 0xE9 byte, followed by a
    // space where continuation bytes should be, must come out as U+FFFD.
    for (const char* enabled : {"1", "0"}) {
        auto run = runTool({"--mode", "raw", "--app-id", "x", "caf\xe9 ok"}, "0", enabled);
        ASSERT_EQ(run.status, 0) << enabled << run.err;
        json result = json::parse(run.out);
        EXPECT_EQ(result["text"], "caf\uFFFD ok") << enabled;
    }
}

TEST(PostprocessTool, BadInputGetsAClearErrorAndNoResult) {
    // A dictionary that parses but holds a bad entry ends with status 1 and an empty stdout. The
    // message names the file, the entry index and the field.
    auto corrupt = runTool({"--mode", "raw", "--app-id", "x", "--dict", fixture("dictionary-corrupt.json").string(), "hi"});
    EXPECT_EQ(corrupt.status, 1);
    EXPECT_TRUE(corrupt.out.empty());
    EXPECT_NE(corrupt.err.find("dictionary-corrupt.json: The personal dictionary could not be read: entries[0]: "
                               "\"category\" holds \"people\""),
              std::string::npos)
        << corrupt.err;

    auto missing = runTool({"--mode", "raw", "--app-id", "x", "--profiles", "/nonexistent/profiles.json", "hi"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read /nonexistent/profiles.json"), std::string::npos) << missing.err;

    // Inputs that are not what they claim to be are named as such, with the path as given.
    test::TempDir dir;
    // Each temporary ofstream is flushed and closed at the end of its statement, so the files are
    // complete before the tool reads them.
    std::ofstream(dir / "empty-object.json") << "{}";
    std::ofstream(dir / "unknown-keys.json") << R"({"words": ["a"], "version": 2})";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The same folder path is given once as a context file and once as a dictionary; both are
    // refused with the same wording.
    for (const auto& c : std::vector<Case>{
             {{"--context-file", dir.path().string()}, "cannot read " + dir.path().string() + ": it is a folder"},
             {{"--dict", dir.path().string()}, "cannot read " + dir.path().string() + ": it is a folder"},
             {{"--dict", (dir / "empty-object.json").string()}, "is not a personal dictionary"},
             {{"--dict", (dir / "unknown-keys.json").string()}, "is not a personal dictionary"},
         }) {
        std::vector<std::string> args = {"--mode", "raw", "--app-id", "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("hi");
        auto run = runTool(args);
        EXPECT_EQ(run.status, 1) << c.says;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }

    // Endless devices, pipes without a writer and oversized files are refused before they are read.
    const fs::path fifo = dir / "fifo.json";
    // No process ever opens this pipe for writing, so a tool that opened it for reading would
    // block until the 60-second kill.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir / "large.json";
    std::ofstream(large) << "[";
    // Extends the file to 64 MiB, past the 16 MiB limit in the expected message; the bytes after
    // "[" read as zeros.
    fs::resize_file(large, 64 * 1024 * 1024);
    // Three options times three paths gives nine runs, each expected to fail with "cannot read
    // <path>: <reason>".
    for (const char* option : {"--dict", "--profiles", "--context-file"}) {
        for (const auto& [path, says] : std::vector<std::pair<std::string, std::string>>{
                 {"/dev/zero", "it is a device, not a regular file"},
                 {fifo.string(), "it is a named pipe, not a regular file"},
                 {large.string(), "it is larger than 16 MiB"}}) {
            auto run = runTool({"--mode", "raw", "--app-id", "x", option, path, "hi"});
            EXPECT_EQ(run.status, 1) << option << " " << path;
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_NE(run.err.find("cannot read " + path + ": " + says), std::string::npos) << option << ": " << run.err;
        }
    }

    // The usage cases are no --mode, an unknown mode, no dictation text and an unknown option.
    // Each must exit with 2 and print the usage line.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--app-id", "x", "hi"},
                                                                   {"--mode", "loud", "--app-id", "x", "hi"},
                                                                   {"--mode", "raw", "--app-id", "x"},
                                                                   {"--mode", "raw", "--app-id", "x", "--bogus", "hi"}}) {
        auto usage = runTool(args);
        EXPECT_EQ(usage.status, 2);
        EXPECT_NE(usage.err.find("usage: sorvano-postprocess"), std::string::npos);
    }
}

}  // namespace
}  // namespace sorvano
