/*
 * Tests ParakeetEngine end to end with generated encoder and decoder models and both vocabulary
 * file formats. It also builds engines from test collaborators that record the audio lengths the
 * engine hands over, and that can hold an encoder call open. The tests cover batch, feature-only
 * and chunked transcription, the rule that calls take turns with the waiting time left out of the
 * latency, the order of construction errors, and an optional run of the real model.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ASR/ParakeetEngine.hpp"
#include "ASR/ParakeetModelFiles.hpp"
#include "GeneratedModels.hpp"
#include "Shared/Logger.hpp"
#include "SpeechAudio.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// The sentence the generated script decoders are expected to produce.
constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";

std::vector<float> speech() {
    // Without the test data, two seconds of constant 0.01 at 16 kHz, which is more than the 16000
    // samples the first test requires.
    if (pocketsphinxData().empty()) return std::vector<float>(32000, 0.01f);
    return readMonoSound((pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav").string());
}

// Collaborators that record what the engine hands them.
struct Journal {
    // The mutex guards events, because encoder calls append from worker threads while the test
    // reads.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
};

// Records the length of every audio buffer it receives and returns one all-zero frame of 128 bins;
// the vector it records into must outlive the extractor.
class RecordingExtractor final : public AudioFeatureExtracting {
public:
    explicit RecordingExtractor(std::vector<size_t>& lengths) : lengths_(lengths) {}
    FeatureTensor extractFeatures(const SampleArray& audio) const override {
        lengths_.push_back(audio.size());
        return FeatureTensor{std::vector<float>(128, 0.0f), 128, 1};
    }

private:
    std::vector<size_t>& lengths_;
};

// Logs its start, polls every millisecond until open is set, then logs its end and returns one
// frame of 1024 bins, so a test can hold one call inside the engine.
class GatedEncoder final : public EncoderRunning {
public:
    GatedEncoder(Journal& journal, std::atomic<bool>& open) : journal_(journal), open_(open) {}
    EncoderOutput runEncoder(const FeatureTensor&) override {
        journal_.add("encoder start");
        while (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        journal_.add("encoder end");
        return EncoderOutput{std::vector<float>(1024), 1, 1024};
    }

private:
    Journal& journal_;
    std::atomic<bool>& open_;
};

// Returns "fixed" whatever it is given, so the chunk tests depend only on how the engine handles
// the result.
class FixedDecoder final : public DecoderTranscribing {
public:
    std::string decode(const EncoderOutput&) override { return "fixed"; }
};

}  // namespace

TEST(ParakeetEngine, TranscribesTheScriptedSentenceWithEitherSchemaAndVocabularyFormat) {
    const char* decoders[] = {"script_s1.onnx", "script_s2.onnx"};
    const char* vocabularies[] = {"vocabulary.json", "vocabulary.txt"};
    const auto audio = speech();
    ASSERT_GT(audio.size(), 16000u);
    // Two decoder naming schemes times two vocabulary formats give four engines that must all
    // produce the same text.
    for (const char* decoder : decoders) {
        for (const char* vocabulary : vocabularies) {
            SCOPED_TRACE(std::string(decoder) + " + " + vocabulary);
            ParakeetEngine engine(model("encoder.onnx"), model(decoder), model(vocabulary));
            TranscriptionResult result = engine.transcribe(audio);
            EXPECT_EQ(result.text, kSentence);
            EXPECT_TRUE(result.isFinal);
            EXPECT_TRUE(result.timestamps.empty());
            EXPECT_GT(result.latencyMs, 0.0);
            // Every call starts from scratch.
            EXPECT_EQ(engine.transcribe(audio).text, kSentence);
        }
    }
}

TEST(ParakeetEngine, EmptyAudioStillRunsTheEncoderOnOneFrame) {
    ParakeetEngine engine(model("encoder.onnx"), model("script_s1.onnx"), model("vocabulary.json"));
    // One feature frame encodes to one frame: room for the script's first piece only.
    EXPECT_EQ(engine.transcribe({}).text, "the");
    FeatureTensor features{std::vector<float>(128 * 200, 0.0f), 128, 200};
    // transcribeFeatures skips feature extraction; 200 frames leave room for the whole sentence.
    TranscriptionResult fromFeatures = engine.transcribeFeatures(features);
    EXPECT_EQ(fromFeatures.text, kSentence);
    EXPECT_TRUE(fromFeatures.isFinal);
}

TEST(ParakeetEngine, ChunksRecogniseTheWholeWindowAndReportStability) {
    std::vector<size_t> lengths;
    Journal journal;
    std::atomic<bool> open{true};
    ParakeetEngine engine(std::make_unique<GatedEncoder>(journal, open), std::make_unique<FixedDecoder>(),
                          std::make_unique<RecordingExtractor>(lengths));
    struct Case {
        size_t left, right;
        bool final;
        bool stable;
    };
    // Each case is left context, right context, final and expected stability; the table expects an
    // unstable result only when there is right context and the chunk is not final.
    const Case cases[] = {{0, 0, false, true}, {3200, 1600, false, false}, {3200, 1600, true, true}, {100, 0, false, true}};
    for (const auto& c : cases) {
        StreamingContext context{SampleArray(c.left, 0.1f), SampleArray(c.right, 0.2f), 4, c.final};
        PartialResult result = engine.transcribeChunk(SampleArray(5120, 0.3f), context);
        EXPECT_EQ(result.text, "fixed");
        EXPECT_EQ(result.isStable, c.stable) << c.left << "/" << c.right << "/" << c.final;
        // The extractor sees left context, chunk and right context joined; for example, 3200 +
        // 5120 + 1600 = 9920 samples.
        EXPECT_EQ(lengths.back(), c.left + 5120 + c.right);
        EXPECT_GE(result.latencyMs, result.encoderLatencyMs);
        // Resets between cases so that each case starts without earlier streaming state.
        engine.resetStreamingState();
    }
}

TEST(ParakeetEngine, CallsTakeTurnsAndTheWaitIsNotPartOfTheLatency) {
    std::vector<size_t> lengths;
    Journal journal;
    std::atomic<bool> open{false};
    ParakeetEngine engine(std::make_unique<GatedEncoder>(journal, open), std::make_unique<FixedDecoder>(),
                          std::make_unique<RecordingExtractor>(lengths));
    // The batch call enters the encoder and blocks there until open is set.
    std::thread batch([&] { engine.transcribe(SampleArray(16000, 0.0f)); });
    // Waits until the batch call has logged "encoder start", so that it is inside the engine
    // before the chunk call begins.
    while (true) {
        std::lock_guard lock(journal.mutex);
        if (!journal.events.empty()) break;
    }
    PartialResult chunk;
    std::thread streaming([&] { chunk = engine.transcribeChunk(SampleArray(512, 0.0f), StreamingContext{}); });
    // A long hold keeps the chunk's own work, however slow a loaded machine makes it, well below the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    open = true;
    batch.join();
    streaming.join();
    // The two encoder runs never overlap: the second starts only after the first ends.
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"encoder start", "encoder end", "encoder start", "encoder end"}));
    EXPECT_LT(chunk.latencyMs, 1000.0) << "the chunk's latency includes its wait for the lock";
}

TEST(ParakeetEngine, ConstructionFailsWithTheFirstProblemInOrder) {
    TempDir dir;
    // A JSON object with a pieces key, which the vocabulary loader refuses as invalidFormat.
    std::ofstream(dir / "object.json") << "{\"pieces\": [\"a\"]}";
    const std::string missingVocabulary = (dir / "missing.json").string();
    try {
        // The vocabulary file is missing, yet the decoder's schema error is the one reported, so
        // the decoder model is checked first.
        ParakeetEngine engine(model("encoder.onnx"), model("decoder_mixed.onnx"), missingVocabulary);
        FAIL();
    } catch (const OnnxRuntimeError& error) {
        EXPECT_EQ(error.kind(), OnnxRuntimeError::Kind::sessionCreationFailed);
        EXPECT_EQ(error.payload(), "Decoder model has an unsupported input/output schema");
    }
    try {
        ParakeetEngine engine(model("encoder.onnx"), model("script_s1.onnx"), (dir / "object.json").string());
        FAIL();
    } catch (const VocabularyError& error) {
        EXPECT_EQ(error.kind(), VocabularyError::Kind::invalidFormat);
    }
    // A vocabulary that stops short of the pieces the decoder scores is refused before any recognition.
    {
        std::ifstream full(model("vocabulary.txt"));
        std::ofstream shortList(dir / "short.txt");
        std::string line;
        // Copies the first 100 lines, fewer than the 1024 pieces the decoder scores.
        for (int i = 0; i < 100 && std::getline(full, line); ++i) shortList << line << "\n";
    }
    try {
        ParakeetEngine engine(model("encoder.onnx"), model("script_s1.onnx"), (dir / "short.txt").string());
        FAIL();
    } catch (const VocabularyError& error) {
        EXPECT_EQ(error.kind(), VocabularyError::Kind::invalidFormat);
        EXPECT_NE(error.message().find(" pieces but the decoder model " + model("script_s1.onnx") +
                                       " scores 1024"),
                  std::string::npos)
            << error.message();
    }
    try {
        ParakeetEngine engine((dir / "nothing.onnx").string(), model("script_s1.onnx"), model("vocabulary.json"));
        FAIL();
    } catch (const OnnxRuntimeError& error) {
        EXPECT_EQ(error.kind(), OnnxRuntimeError::Kind::sessionCreationFailed);
    }
    // An encoder that answers in half precision fails at recognition; the engine stays usable.
    ParakeetEngine halfPrecision(model("encoder_fp16.onnx"), model("script_s2.onnx"), model("vocabulary.txt"));
    EXPECT_THROW(halfPrecision.transcribe(speech()), OnnxRuntimeError);
    // The second call throws the same error again instead of hanging or crashing, which shows the
    // engine is still usable.
    EXPECT_THROW(halfPrecision.transcribe(speech()), OnnxRuntimeError);
}

TEST(ParakeetEngine, RealModelTranscribesReadSpeech) {
    const char* folder = std::getenv("SORVANO_MODELS_DIR");
    // The test is skipped unless the variable names a non-empty folder, the files are located
    // there, and the speech recording is installed.
    if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "SORVANO_MODELS_DIR does not name the real Parakeet files";
    ParakeetModelFiles files;
    try {
        files = ParakeetModelFiles::locate(folder);
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    if (pocketsphinxData().empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ParakeetEngine engine(files.encoderPath, files.decoderPath, files.vocabularyPath);
    std::string text = engine.transcribe(speech()).text;
    // Lower-cases the text, so the checks below do not depend on the model's capitalisation.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(text.find("ill"), std::string::npos) << text;
    EXPECT_NE(text.find("young man"), std::string::npos) << text;
}
