/*
 * Runs the sorvano-replay executable as a child process and checks its exit status and its
 * combined output. A generated file with three known pauses must print three bursts, and with
 * --streaming it must also print partial lines and burst text named by chunks. A read sentence
 * with no closing pause must end in the stop final with no bursts. An unreadable file exits with
 * 1, and an unknown engine or a missing file argument exits with 2.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "PausedSpeech.hpp"

using namespace sorvano::test;

namespace {

struct ReplayRun {
    int status = -1;
    std::string output;
};

// Joins stdout and stderr, so a check finds a message whichever stream the tool wrote it to. The
// qualified name calls the shared helper and not this function of the same name.
ReplayRun runTool(const std::string& arguments) {
    auto run = sorvano::test::runTool("sorvano-replay", arguments);
    return {run.status, run.out + run.err};
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

}  // namespace

TEST(ReplayTool, PrintsEachBurstOfAFileWithPauses) {
    TempDir dir;
    const fs::path wav = dir / "paused.wav";
    ASSERT_EQ(makePausedSpeech(wav, 1.5).size(), 3u);
    const ReplayRun plain = runTool(wav.string());
    EXPECT_EQ(plain.status, 0) << plain.output;
    // The header line names the engine and the voice activity scorer that the run used when
    // neither was given on the command line.
    EXPECT_TRUE(contains(plain.output, "engine test, voice activity energy")) << plain.output;
    // Seeing a third burst line shows that both pauses cut the speech. The count line below shows
    // that no fourth burst followed.
    EXPECT_TRUE(contains(plain.output, "] burst 3: \"")) << plain.output;
    EXPECT_TRUE(contains(plain.output, "\n3 bursts\n")) << plain.output;

    const ReplayRun streaming = runTool(wav.string() + " --streaming");
    EXPECT_EQ(streaming.status, 0) << streaming.output;
    EXPECT_TRUE(contains(streaming.output, "partial #")) << streaming.output;
    // In streaming mode each burst's text comes from its chunks, and the test engine names them
    // from one.
    EXPECT_TRUE(contains(streaming.output, "] burst 3: \"chunk1 chunk2")) << streaming.output;
}

TEST(ReplayTool, ReadSpeechEndsInTheStopFinal) {
    const fs::path wav = pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav";
    // The file is optional test data, so the test is skipped rather than failed when the file is
    // absent.
    if (!fs::exists(wav)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const ReplayRun run = runTool(wav.string());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "stop final: \"")) << run.output;
    // The test expects that the recording has no pause long enough to close a burst, so the whole
    // sentence is transcribed only when the replay stops.
    EXPECT_TRUE(contains(run.output, "0 bursts, then the stop final")) << run.output;
}

TEST(ReplayTool, ExplainsBadInput) {
    TempDir dir;
    std::ofstream(dir / "notes.wav") << "not audio";
    const ReplayRun bad = runTool((dir / "notes.wav").string());
    // Exit status 1 means the input was read and rejected. Exit status 2, checked below, means the
    // arguments themselves were wrong.
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.output, "Unable to open audio file \"" + (dir / "notes.wav").string() + "\"")) << bad.output;

    const ReplayRun unknown = runTool((dir / "notes.wav").string() + " --engine nonesuch");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(contains(unknown.output, "unknown engine \"nonesuch\" (known: test")) << unknown.output;

    const ReplayRun none = runTool("");
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(contains(none.output, "usage: sorvano-replay FILE")) << none.output;
}
