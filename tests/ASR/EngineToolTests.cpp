/*
 * Tests the built sorvano-transcribe and sorvano-replay tools by running them as separate
 * processes and checking their standard output, error text and exit status. modelFolder copies a
 * generated encoder, a chosen decoder and a vocabulary into a temporary folder, using either short
 * or catalogue file names. speechFile finds a recording in the pocketsphinx test data. A test
 * skips when its tool is not built or the recording is missing. The tests expect status 0 on
 * success, 1 when a model or the audio fails, and 2 for a wrong or missing option.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "GeneratedModels.hpp"

using namespace sorvano::test;

namespace {

// A model folder laid out the way users place models by hand, under the short or the catalogue names.
fs::path modelFolder(const TempDir& dir, bool catalogueNames, const std::string& decoder) {
    // With catalogue names the files go one folder deeper, but the path returned below is always
    // dir/models, so the tool has to find them inside the parakeet-tdt-0.6b subfolder.
    fs::path folder = catalogueNames ? dir / "models" / "parakeet-tdt-0.6b" : dir / "models";
    fs::create_directories(folder);
    // The encoder is the same in both layouts; only its file name changes.
    fs::copy_file(model("encoder.onnx"), folder / (catalogueNames ? "encoder-parakeet-tdt-0.6b-v2.onnx" : "encoder.onnx"));
    fs::copy_file(model(decoder), folder / (catalogueNames ? "decoder_joint-parakeet-tdt-0.6b-v2.onnx" : "decoder.onnx"));
    // Catalogue names pair the JSON vocabulary with parakeet_vocab_1024.json; short names use the
    // plain-text vocabulary.
    fs::copy_file(model(catalogueNames ? "vocabulary.json" : "vocabulary.txt"),
                  folder / (catalogueNames ? "parakeet_vocab_1024.json" : "vocabulary.txt"));
    return dir / "models";
}

// An empty string means the data is not installed, and callers skip on it.
std::string speechFile() {
    if (pocketsphinxData().empty()) return "";
    return (pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav").string();
}

}  // namespace

TEST(TranscribeTool, PrintsTextStageTimingsAndRealTimeFactor) {
    if (!toolBuilt("sorvano-transcribe")) GTEST_SKIP() << "sorvano-transcribe is not built";
    if (speechFile().empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    // Both layouts are run, with script_s1 as the decoder for short names and script_s2 for
    // catalogue names.
    for (bool catalogueNames : {false, true}) {
        TempDir dir;
        fs::path models = modelFolder(dir, catalogueNames, catalogueNames ? "script_s2.onnx" : "script_s1.onnx");
        ToolRun run = runTool("sorvano-transcribe", "--engine parakeet --models " + models.string() + " " + speechFile());
        ASSERT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        std::string text, timings;
        // The first output line is the transcript and the second holds the stage timings.
        std::getline(lines, text);
        std::getline(lines, timings);
        EXPECT_EQ(text, "the quick brown fox jumps over the lazy dog");
        // Each field is matched as a substring, so audio_s=2.99 also accepts any longer value that
        // begins with those digits.
        for (const char* field : {"features_ms=", "encoder_ms=", "decoder_ms=", "total_ms=", "audio_s=2.99", "rtf="})
            EXPECT_NE(timings.find(field), std::string::npos) << field << " in " << timings;
    }
}

TEST(TranscribeTool, BrokenModelsAndFilesFailWithAMessage) {
    if (!toolBuilt("sorvano-transcribe")) GTEST_SKIP() << "sorvano-transcribe is not built";
    TempDir dir;
    fs::path models = modelFolder(dir, false, "decoder_mixed.onnx");
    std::ofstream(dir / "noise.raw") << "not audio";
    // sox writes a half-second 440 Hz tone as 16 kHz mono 16-bit audio; the test stops here if the
    // command fails.
    ASSERT_EQ(runCommand("sox -n -r 16000 -c 1 -b 16 " + (dir / "tone.wav").string() + " synth 0.5 sine 440"), 0);
    ToolRun mixed = runTool("sorvano-transcribe", "--models " + models.string() + " " + (dir / "tone.wav").string());
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find("Decoder model has an unsupported input/output schema"), std::string::npos) << mixed.err;

    // The decoder is replaced with a working one so that the next failure can come only from the
    // encoder.
    fs::remove(models / "decoder.onnx");
    std::string encoder;
    {
        std::stringstream bytes;
        bytes << std::ifstream(models / "encoder.onnx", std::ios::binary).rdbuf();
        encoder = bytes.str();
    }
    // Only the first third of the encoder's bytes is written back.
    std::ofstream(models / "encoder.onnx", std::ios::binary) << encoder.substr(0, encoder.size() / 3);
    fs::copy_file(model("script_s1.onnx"), models / "decoder.onnx");
    ToolRun truncated = runTool("sorvano-transcribe", "--models " + models.string() + " " + (dir / "tone.wav").string());
    EXPECT_EQ(truncated.status, 1);
    EXPECT_NE(truncated.err.find("ONNX session creation failed"), std::string::npos) << truncated.err;

    // The cut encoder is still in the folder, so this case asks only for status 1 and some
    // message.
    ToolRun noAudio = runTool("sorvano-transcribe", "--models " + models.string() + " " + (dir / "noise.raw").string());
    EXPECT_EQ(noAudio.status, 1);
    EXPECT_FALSE(noAudio.err.empty());

    // Without --models the tool reports a usage error with status 2 and names the option.
    ToolRun usage = runTool("sorvano-transcribe", (dir / "tone.wav").string());
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("--models DIR"), std::string::npos);

    // Options and models are checked before the audio is read: a pipe nobody writes to is never
    // waited on when the models are wrong.
    ASSERT_EQ(::mkfifo((dir / "silent.wav").c_str(), 0600), 0);
    // The FIFO is never opened for writing; this run can only end because the models are checked
    // and fail before the audio is opened.
    ToolRun modelsFirst = runTool("sorvano-transcribe", "--models " + models.string() + " " + (dir / "silent.wav").string());
    EXPECT_EQ(modelsFirst.status, 1);
    EXPECT_NE(modelsFirst.err.find("ONNX session creation failed"), std::string::npos) << modelsFirst.err;
    // An unknown engine is a usage error and is also reported before the FIFO is read.
    ToolRun badEngine = runTool("sorvano-transcribe", "--engine nonesuch " + (dir / "silent.wav").string());
    EXPECT_EQ(badEngine.status, 2);
    EXPECT_NE(badEngine.err.find("unknown engine"), std::string::npos) << badEngine.err;
}

// A model file the user cannot read is named with its path and the reason, whichever engine reads it.
TEST(TranscribeTool, UnreadableModelFilesSayPermissionDeniedWithTheirPath) {
    if (!toolBuilt("sorvano-transcribe")) GTEST_SKIP() << "sorvano-transcribe is not built";
    TempDir dir;
    const fs::path models = modelFolder(dir, false, "script_s1.onnx");
    fs::create_directories(dir / "whisper");
    // Never read past the permission check, so any bytes do.
    std::ofstream(dir / "whisper" / "ggml-tiny.en.bin") << "ggml";
    ASSERT_EQ(runCommand("sox -n -r 16000 -c 1 -b 16 " + (dir / "tone.wav").string() + " synth 0.5 sine 440"), 0);
    // Each run is given the prefix from unprivilegedPrefix.
    const std::string prefix = unprivilegedPrefix();
    const struct {
        fs::path file;
        std::string engine;
        std::string says;
    } cases[] = {
        {models / "encoder.onnx", "--models " + models.string(), "Cannot read the model file "},
        {models / "decoder.onnx", "--models " + models.string(), "Cannot read the model file "},
        {models / "vocabulary.txt", "--models " + models.string(), "Cannot read the vocabulary file "},
        {dir / "whisper" / "ggml-tiny.en.bin", "--engine susurra --model-dir " + (dir / "whisper").string(),
         "The Whisper model file "},
    };
    for (const auto& c : cases) {
        // Removing every permission makes only this case's file unreadable.
        fs::permissions(c.file, fs::perms::none, fs::perm_options::replace);
        ToolRun run = runTool("sorvano-transcribe", c.engine + " " + (dir / "tone.wav").string(), prefix);
        EXPECT_EQ(run.status, 1) << c.file << "\n" << run.err;
        // The message must hold the case's text immediately followed by the full path.
        EXPECT_NE(run.err.find(c.says + c.file.string()), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("permission denied"), std::string::npos) << run.err;
        // Restoring 0644 leaves a single unreadable file in each case, because all cases share one
        // folder.
        fs::permissions(c.file, fs::perms(0644), fs::perm_options::replace);
    }
}

TEST(EngineReplayTool, RunsAFileThroughThePipelineWithParakeetAndSilero) {
    if (!toolBuilt("sorvano-replay")) GTEST_SKIP() << "sorvano-replay is not built";
    TempDir dir;
    fs::path models = modelFolder(dir, false, "script_s2.onnx");
    const fs::path spans = dir / "spans.txt";
    // The script is given the output WAV path and 1.5, and its standard output is redirected into
    // spans.txt.
    ASSERT_EQ(runCommand(systemPython() + " " + (fixturesDir() / "make_paused_speech.py").string() + " " +
                         (dir / "paused.wav").string() + " 1.5 > " + spans.string()),
              0);
    // Each run is done twice: once in the default mode and once with --streaming. The trailing
    // space keeps the option apart from the next argument.
    for (const char* streaming : {"", "--streaming "}) {
        ToolRun run = runTool("sorvano-replay", std::string(streaming) + "--engine parakeet --models " + models.string() +
                                  " --vad silero " + (dir / "paused.wav").string());
        ASSERT_EQ(run.status, 0) << run.err;
        // One burst per phrase, each recognised by the scripted model.
        const std::regex burst("burst [0-9]+: \"the quick brown fox jumps over the lazy dog\"");
        auto count = std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), burst), std::sregex_iterator());
        // The generated file must give exactly three bursts that match this text.
        EXPECT_EQ(count, 3) << run.out;
    }
    // Leaving out --models must fail and name the option in the error text.
    ToolRun missing = runTool("sorvano-replay", "--engine parakeet --vad silero " + (dir / "paused.wav").string());
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("--models DIR"), std::string::npos) << missing.err;
}
