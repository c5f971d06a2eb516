// The command-line tools with "--engine susurra" on a generated Whisper model.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SusurraTestSupport.hpp"

namespace sorvano {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

using test::ToolRun;
// Returns an empty string when the pocketsphinx test data is absent, and each test skips on that;
// otherwise it builds the same librivox path that librivoxSpeech reads.
std::string speechFile(const std::string& id) {
    if (test::pocketsphinxData().empty()) return "";
    return (test::pocketsphinxData() / "librivox" / ("sense_and_sensibility_01_austen_64kb-" + id + ".wav")).string();
}

bool built(const char* tool) { return test::toolBuilt(tool); }

/// A folder holding a generated model, as the tools' --model-dir expects.
fs::path whisperFolder(const TempDir& dir) {
    // The model is written into a "whisper" subfolder because the tools' --model-dir is handed
    // that folder, not the temporary root.
    fs::create_directories(dir / "whisper");
    // The file is named ggml-base.bin but is generated with the default "tiny" dimensions. An
    // ASSERT failure inside makeWhisperModel only returns from that helper, so the test carries
    // on.
    test::makeWhisperModel(dir / "whisper" / "ggml-base.bin");
    return dir / "whisper";
}

TEST(SusurraTools, TranscribePrintsTextAndTotalTime) {
    if (!built("sorvano-transcribe")) GTEST_SKIP() << "sorvano-transcribe is not built";
    if (speechFile("0880").empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    TempDir dir;
    // The tool prints the transcript on its first line of standard output and the timing summary
    // on the second.
    ToolRun run = test::runTool("sorvano-transcribe", "--engine susurra --model-dir '" + whisperFolder(dir).string() +
                                                         "' " + speechFile("0880"));
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string text, timings;
    std::getline(lines, text);
    std::getline(lines, timings);
    EXPECT_FALSE(text.empty());
    // rfind with position 0 can only match at the start, so comparing the result with 0 is a
    // starts-with check.
    EXPECT_EQ(timings.rfind("total_ms=", 0), 0u) << timings;
    // The 0880 recording is reported as 2.99 seconds of audio, followed by the real-time factor.
    EXPECT_NE(timings.find("audio_s=2.99 rtf="), std::string::npos) << timings;

    // Leaving out --model-dir is a usage error and exits with 2, unlike a missing model, which
    // exits with 1 below.
    ToolRun missing = test::runTool("sorvano-transcribe", "--engine susurra " + speechFile("0880"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--engine susurra needs --model-dir DIR"), std::string::npos) << missing.err;

    // The folder "nowhere" does not exist, so the tool finds no model file in it.
    ToolRun empty = test::runTool("sorvano-transcribe", "--engine susurra --model-dir '" + dir.path().string() +
                                                           "/nowhere' " + speechFile("0880"));
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("No Whisper model file"), std::string::npos) << empty.err;
}

TEST(SusurraTools, ReplayStreamsTwoUtterancesThroughTheProvider) {
    if (!built("sorvano-replay")) GTEST_SKIP() << "sorvano-replay is not built";
    if (speechFile("0880").empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    TempDir dir;
    fs::path models = whisperFolder(dir);
    fs::path joined = dir / "two.wav";
    // The first sox pads the first recording with 1.5 s of silence at its end and writes it to
    // standard output in sox's own format. The second sox joins that stream with the second
    // recording. The pause splits the file into two utterances.
    ASSERT_EQ(test::runCommand("sox " + speechFile("0880") + " -p pad 0 1.5 | sox - " + speechFile("0930") + " '" +
                               joined.string() + "'"),
              0);

    ToolRun run = test::runTool("sorvano-replay", "'" + joined.string() + "' --engine susurra --streaming --model-dir '" +
                                                     models.string() + "'");
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("engine susurra"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("streaming on"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(final)"), std::string::npos) << "the provider's final updates: " << run.out;
    // The replay reports exactly one burst, followed by the final result given at stop.
    EXPECT_NE(run.out.find("1 burst, then the stop final"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace sorvano
