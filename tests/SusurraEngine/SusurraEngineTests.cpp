// The engine adapter over real whisper.cpp, on a random-weight model generated for the run: the text
// it produces is meaningless, so these tests look at behaviour, not words.

#include <gtest/gtest.h>
#include <whisper.h>

#include <cstring>

#include <barrier>
#include <fstream>
#include <future>
#include <thread>

#include "Shared/Logger.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "SusurraEngine/WhisperRecognizer.hpp"
#include "ScriptJoins.hpp"
#include "SusurraTestSupport.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

/// One tiny model per test program, in a folder of its own.
const fs::path& tinyModelFolder() {
    static TempDir dir;
    static bool made = [] {
        test::makeWhisperModel(dir / "ggml-base.bin");
        return true;
    }();
    (void)made;
    return dir.path();
}

std::unique_ptr<SusurraEngine> loadedEngine(SusurraEngineOptions options = {}) {
    auto engine = std::make_unique<SusurraEngine>("openai_whisper-base", tinyModelFolder().string(), std::move(options));
    engine->loadModels();
    return engine;
}

bool hasEdgeSpace(const std::string& text) {
    return !text.empty() && (text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string::npos);
}

TEST(SusurraSegments, TrimsDropsEmptyAndJoinsWithOneSpace) {
    struct Case {
        std::vector<std::string> segments;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {{"  Hello \n", "", "world "}, "Hello world"},
        {{}, ""},
        {{" \n\t ", ""}, ""},
        {{"\xC2\xA0" "Hi" "\xE3\x80\x80", "there\xE2\x80\xA8"}, "Hi there"},  // no-break, ideographic, line separator
        {{" caf\xC3\xA9 ", " cre\xCC\x80me "}, "caf\xC3\xA9 cre\xCC\x80me"},  // text bytes untouched
        {{"a  b", "c"}, "a  b c"},  // inner spacing is the engine's own
        {{" Hello.", " World."}, "Hello. World."},
    };
    for (const auto& c : cases) EXPECT_EQ(joinSegmentTexts(c.segments), c.joined);
}

// Whisper starts a segment with a space where the language puts one between words, and with none in
// Chinese, Japanese or Thai; trimmed, the segments meet with a space only where both sides are written
// with spaces.
TEST(SusurraSegments, MeetWithASpaceOnlyWhereBothAreWrittenWithSpaces) {
    for (const auto& row : test::kScriptJoins) {
        SCOPED_TRACE(row.name);
        const std::string first = row.first, second = row.second;
        EXPECT_EQ(joinSegmentTexts({" " + first, row.spaced ? " " + second : second}),
                  first + (row.spaced ? " " : "") + second);
    }
}

TEST(SusurraEngine, RefusesToRecogniseBeforeLoading) {
    SusurraEngine engine("openai_whisper-base", tinyModelFolder().string());
    try {
        engine.transcribe(SampleArray(16000, 0.0f));
        FAIL() << "expected modelNotLoaded";
    } catch (const SusurraEngineError& error) {
        EXPECT_EQ(error.kind(), SusurraEngineError::Case::modelNotLoaded);
        EXPECT_EQ(error.errorDescription(), "Susurra model has not been loaded. Call loadModels() first.");
        EXPECT_EQ(error.errorDomain(), "SusurraEngineError");
        EXPECT_EQ(error.errorCase(), "modelNotLoaded");
    }
    EXPECT_THROW(engine.transcribeToText(SampleArray(16000, 0.0f)), SusurraEngineError);
}

TEST(SusurraEngine, RecognisesSpeechFromFolderAndLogsVariant) {
    auto speech = test::librivoxSpeech("0880");
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";
    ScopedLogCapture log;
    // The folder's only model file is used whatever it is called; the variant names the log line.
    TempDir dir;
    fs::copy_file(tinyModelFolder() / "ggml-base.bin", dir / "downloaded.bin");
    SusurraEngine engine("large-v3-turbo", dir.path().string());
    engine.loadModels();
    EXPECT_TRUE(log.contains("[SusurraEngine] Model loaded: large-v3-turbo"));

    auto result = engine.transcribe(speech);
    EXPECT_TRUE(result.isFinal);
    EXPECT_TRUE(result.timestamps.empty());
    EXPECT_GT(result.latencyMs, 0.0);
    EXPECT_FALSE(result.text.empty()) << "a random model still emits tokens for speech";
    EXPECT_FALSE(hasEdgeSpace(result.text)) << "'" << result.text << "'";

    auto text = engine.transcribeToText(speech);
    EXPECT_GT(text.latencyMs, 0.0);
    EXPECT_FALSE(hasEdgeSpace(text.text));
}

TEST(SusurraEngine, EmptyAndTooShortAudioGiveEmptyText) {
    auto engine = loadedEngine();
    for (size_t samples : {size_t(0), size_t(800)}) {  // nothing, and 50 ms (below whisper.cpp's minimum)
        auto result = engine->transcribe(SampleArray(samples, 0.01f));
        EXPECT_EQ(result.text, "") << samples;
        EXPECT_TRUE(result.isFinal);
        EXPECT_GE(result.latencyMs, 0.0);
    }
}

// Chinese recognised in several segments, here one for each of the clip's 30-second windows, is one
// text with no space inside: Whisper starts none of the segments with a space.
TEST(SusurraEngine, ChineseInSeveralSegmentsIsOneTextWithoutSpaces) {
    TempDir dir;
    const fs::path model = dir / "ggml-chinese.bin";
    std::string command = test::systemPython() + " '" + (test::fixturesDir() / "make_whisper_ggml.py").string() +
                          "' '" + model.string() + "' --decoder words --word 你好。";
    ASSERT_EQ(test::runCommand(command), 0);
    const SampleArray clip(35 * 16000, 0.01f);
    const auto segments = WhisperRecognizer(model).transcribe(clip).segments;
    ASSERT_GE(segments.size(), 2u) << "the clip is recognised in one segment";
    std::string said;
    for (const auto& segment : segments) {
        ASSERT_TRUE(segment.starts_with("你好。")) << segment;
        said += segment;
    }

    SusurraEngine engine("openai_whisper-base", dir.path().string());
    engine.loadModels();
    EXPECT_EQ(engine.transcribeToText(clip).text, said);
    EXPECT_EQ(engine.transcribe(clip).text, said);
}

TEST(SusurraEngine, MissingOrBrokenModelsFailClearlyAndKeepTheLoadedOne) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "garbage");
    std::ofstream(dir / "garbage" / "ggml-base.bin") << "this is not a model";
    std::string model;
    {
        std::ifstream in(tinyModelFolder() / "ggml-base.bin", std::ios::binary);
        model.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto damaged = [&](const std::string& name, const std::string& bytes) {
        fs::create_directories(dir / name);
        std::ofstream(dir / name / "ggml-base.bin", std::ios::binary) << bytes;
    };
    damaged("truncated", model.substr(0, model.size() / 2));
    damaged("headerOnly", model.substr(0, 30));
    damaged("trailingBytes", model + "extra");
    // Header values whisper.cpp would assert on: the field after the magic number, and its new value.
    auto patched = [&](const std::string& name, int field, int32_t value) {
        std::string bytes = model;
        std::memcpy(bytes.data() + 4 + 4 * field, &value, 4);
        damaged(name, bytes);
    };
    patched("ftype999", 10, 999);
    patched("ftypeMinus1", 10, -1);
    patched("ftype4", 10, 4);
    patched("audioHeads3", 3, 3);
    patched("textHeads3", 7, 3);
    patched("textState32", 6, 32);
    // Weight type 2 quantises in blocks of 32; a state of 48 (two heads of 24) is no whole number of
    // blocks. The model check must refuse it before whisper.cpp asserts on it.
    {
        std::string bytes = model;
        for (auto [field, value] : {std::pair{2, 48}, std::pair{6, 48}, std::pair{10, 2}})
            std::memcpy(bytes.data() + 4 + 4 * field, &value, 4);
        damaged("quantisedState48", bytes);
    }
    struct Case {
        std::string folder;
        WhisperError::Case kind;
    };
    const std::vector<Case> cases = {
        {"absent", WhisperError::Case::modelNotFound},
        {"empty", WhisperError::Case::modelNotFound},
        {"garbage", WhisperError::Case::modelLoadFailed},
        {"truncated", WhisperError::Case::modelLoadFailed},
        {"headerOnly", WhisperError::Case::modelLoadFailed},
        {"trailingBytes", WhisperError::Case::modelLoadFailed},
        {"ftype999", WhisperError::Case::modelLoadFailed},
        {"ftypeMinus1", WhisperError::Case::modelLoadFailed},
        {"ftype4", WhisperError::Case::modelLoadFailed},
        {"audioHeads3", WhisperError::Case::modelLoadFailed},
        {"textHeads3", WhisperError::Case::modelLoadFailed},
        {"textState32", WhisperError::Case::modelLoadFailed},
        {"quantisedState48", WhisperError::Case::modelLoadFailed},
    };
    for (const auto& c : cases) {
        SusurraEngine engine("openai_whisper-base", (dir / c.folder).string());
        try {
            engine.loadModels();
            ADD_FAILURE() << c.folder << " loaded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.folder << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find((dir / c.folder).string()), std::string::npos) << error.what();
        }
        EXPECT_THROW(engine.transcribe(SampleArray(16000, 0.0f)), SusurraEngineError) << c.folder;
    }

    // A failed reload leaves the model that was loaded before in place.
    fs::path swap = dir / "swap";
    fs::create_directories(swap);
    fs::copy_file(tinyModelFolder() / "ggml-base.bin", swap / "ggml-base.bin");
    SusurraEngine engine("openai_whisper-base", swap.string());
    engine.loadModels();
    fs::copy_file(dir / "garbage" / "ggml-base.bin", swap / "ggml-base.bin", fs::copy_options::overwrite_existing);
    EXPECT_THROW(engine.loadModels(), WhisperError);
    EXPECT_NO_THROW(engine.transcribe(SampleArray(16000, 0.0f)));
}

TEST(SusurraEngine, ConcurrentCallsEachGetTheirOwnResult) {
    auto first = test::librivoxSpeech("0870");
    auto second = test::librivoxSpeech("0890");
    if (first.empty() || second.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";

    // A decoder state's first run is reproducible, so each clip's text on a fresh engine is the reference.
    auto soloText = [](const SampleArray& audio) { return loadedEngine()->transcribeToText(audio).text; };
    std::string firstAlone = soloText(first);
    std::string secondAlone = soloText(second);
    ASSERT_NE(firstAlone, secondAlone) << "the two clips must be told apart for this test to mean anything";

    for (int round = 0; round < 2; ++round) {
        auto engine = loadedEngine();
        std::barrier start(2);
        std::string firstText, secondText;
        std::thread a([&] {
            start.arrive_and_wait();
            firstText = engine->transcribeToText(first).text;
        });
        std::thread b([&] {
            start.arrive_and_wait();
            secondText = engine->transcribe(second).text;
        });
        a.join();
        b.join();
        EXPECT_EQ(firstText, firstAlone) << "round " << round;
        EXPECT_EQ(secondText, secondAlone) << "round " << round;
    }

    // Later calls reuse decoder states; many overlapping calls still all complete.
    auto engine = loadedEngine();
    std::vector<std::thread> threads;
    std::atomic<int> completed{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 2; ++n) {
                auto result = engine->transcribe(i % 2 ? first : second);
                if (result.isFinal) ++completed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(completed.load(), 6);
}

TEST(SusurraEngine, RecognitionPastItsDeadlineIsStoppedAndReported) {
    auto speech = test::librivoxSpeech("0870");
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";
    SusurraEngineOptions options;
    options.timeLimitBaseSeconds = 0.001;
    options.timeLimitPerAudioSecond = 0;
    auto engine = loadedEngine(options);
    try {
        engine->transcribe(speech);
        FAIL() << "expected a time-out";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::timedOut);
        EXPECT_EQ(error.errorCase(), "timedOut");
        EXPECT_NE(std::string(error.what()).find("did not finish within"), std::string::npos) << error.what();
    }
    // The engine stays usable with a workable limit.
    auto patient = loadedEngine();
    EXPECT_NO_THROW(patient->transcribe(speech));
}

// The test's gate named where nobody opens it (the variable left in a user's environment) holds a
// recognition no longer than the engine's time limit: it ends as one that ran out of time, and so does
// the next, held anew.
TEST(SusurraEngine, AHeldRecognitionEndsAtItsTimeLimit) {
    TempDir dir;
    SusurraEngineOptions options;
    options.timeLimitBaseSeconds = 1;
    options.timeLimitPerAudioSecond = 0;
    options.recognitionGate = dir / "never-opened";
    auto engine = loadedEngine(options);
    const SampleArray audio(16000, 0.01f);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("recognition " + std::to_string(attempt));
        ScopedLogCapture log;
        std::promise<std::exception_ptr> ended;
        auto outcome = ended.get_future();
        std::thread recognition([&] {
            try {
                engine->transcribe(audio);
                ended.set_value(nullptr);
            } catch (...) {
                ended.set_value(std::current_exception());
            }
        });
        // Bounded only so that a hold that never ends fails here instead of hanging the run.
        const bool endedByItself = outcome.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        if (!endedByItself) engine->stopAllRecognition();
        recognition.join();
        ASSERT_TRUE(endedByItself) << "the recognition was held past its time limit\n" << log.text();
        EXPECT_TRUE(log.contains("Recognition held inside whisper.cpp")) << log.text();
        const std::exception_ptr error = outcome.get();
        ASSERT_TRUE(error) << "the recognition passed the gate nobody opened";
        try {
            std::rethrow_exception(error);
        } catch (const WhisperError& e) {
            EXPECT_EQ(e.kind(), WhisperError::Case::timedOut) << e.what();
            EXPECT_NE(std::string(e.what()).find("did not finish within 1 s"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "ended otherwise: " << e.what();
        }
    }
}

// The application's end stops a recognition that would otherwise outlive it (a decoder that loops runs
// until its minute-long limit): the call ends at the computation's next step, and every later one at once.
TEST(SusurraEngine, StoppingEndsTheRecognitionUnderWayAndRefusesLaterOnes) {
    auto speech = test::librivoxSpeech("0880");
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";
    TempDir dir;
    std::string command = test::systemPython() + " '" + (test::fixturesDir() / "make_whisper_ggml.py").string() +
                          "' '" + (dir / "ggml-base.bin").string() + "' --decoder looping";
    ASSERT_EQ(test::runCommand(command), 0);
    SusurraEngine engine("openai_whisper-base", dir.path().string());
    engine.loadModels();
    ScopedLogCapture log;
    std::exception_ptr ended;
    std::thread recognition([&] {
        try {
            engine.transcribe(speech);
        } catch (...) {
            ended = std::current_exception();
        }
    });
    // Its decoder state is made as the computation begins.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!log.contains("compute buffer (decode)") && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool began = log.contains("compute buffer (decode)");
    engine.stopAllRecognition();
    recognition.join();
    ASSERT_TRUE(began) << log.text();
    ASSERT_TRUE(ended) << "the recognition finished";
    EXPECT_THROW(std::rethrow_exception(ended), RecognitionStopped);
    EXPECT_THROW(engine.transcribe(speech), RecognitionStopped);
    EXPECT_THROW(engine.transcribeToText(speech), RecognitionStopped);
}

// A stop asked while the encoder computes is honoured inside its computation, not once its whole pass
// is done: for a large model on a slow machine that pass outlasts the application's end. whisper.cpp
// times only the passes it completes, so its timings tell which it was.
TEST(WhisperRecognizer, AStopAskedDuringTheEncoderIsHonouredInsideIt) {
    const fs::path model = tinyModelFolder() / "ggml-base.bin";
    const WhisperRecognizer forwarding(model);  // whisper.cpp's log reaches ours from here on
    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    // A context with a state of its own: the timings are read from it.
    whisper_context* context = whisper_init_from_file_with_params(model.c_str(), contextParams);
    ASSERT_NE(context, nullptr);
    std::atomic<bool> encoding{false};
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* flag) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return true;
    };
    params.encoder_begin_callback_user_data = &encoding;
    // The stop is asked as the encoder begins, and stays asked.
    params.abort_callback = [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); };
    params.abort_callback_user_data = &encoding;
    const SampleArray audio(3 * 16000, 0.01f);
    ScopedLogCapture log;
    const int status = whisper_full(context, params, audio.data(), static_cast<int>(audio.size()));
    whisper_timings* timings = whisper_get_timings(context);
    const float encodeMs = timings ? timings->encode_ms : -1;
    delete timings;
    whisper_free(context);
    EXPECT_TRUE(encoding.load());
    EXPECT_NE(status, 0);
    EXPECT_TRUE(log.contains("failed to encode")) << log.text();
    EXPECT_EQ(encodeMs, 0.0f) << "whisper.cpp completed an encoder pass before it took the stop";
}

TEST(WhisperRecognizer, TrimsAudioContextToTheClipWithAMargin) {
    WhisperRecognizer recognizer(tinyModelFolder() / "ggml-base.bin");
    struct Case {
        size_t samples;
        int context;
    };
    const std::vector<Case> cases = {
        {16000, 50 + 64},           // 1 s: 50 frames and the minimum margin
        {3 * 16000, 150 + 64},      // 3 s
        {20 * 16000, 1000 + 125},   // 20 s: the margin grows with the clip
        {27 * 16000, 0},            // too close to the full window: use all of it
        {31 * 16000, 0},            // longer than the window
    };
    for (const auto& c : cases) EXPECT_EQ(recognizer.audioContextFor(c.samples), c.context) << c.samples;

    auto speech = test::librivoxSpeech("0880");
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";
    auto trimmed = recognizer.transcribe(speech);
    EXPECT_EQ(trimmed.audioContext, recognizer.audioContextFor(speech.size()));
    EXPECT_FALSE(trimmed.retriedWithFullContext);
    WhisperDecodeOptions full;
    full.trimAudioContext = false;
    EXPECT_EQ(recognizer.transcribe(speech, full).audioContext, 0);
}

TEST(WhisperRecognizer, DecoderLoopingOnATrimmedContextIsRetriedWithTheFullOne) {
    auto speech = test::librivoxSpeech("0880");
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";
    speech.resize(16000);  // one second: a few words at most, far fewer than the loop's 40-odd tokens
    TempDir dir;
    std::string command = test::systemPython() + " '" + (test::fixturesDir() / "make_whisper_ggml.py").string() +
                          "' '" + (dir / "ggml-looping.bin").string() + "' --decoder looping --text-ctx 96";
    ASSERT_EQ(test::runCommand(command), 0);
    WhisperRecognizer recognizer(dir / "ggml-looping.bin");
    ScopedLogCapture log;
    WhisperDecodeOptions options;
    options.threads = 1;  // this decoder runs hundreds of steps: spinning workers on a busy machine cost minutes
    auto transcript = recognizer.transcribe(speech, options);
    EXPECT_TRUE(transcript.retriedWithFullContext);
    EXPECT_EQ(transcript.audioContext, 0);
    ASSERT_FALSE(transcript.segments.empty()) << "the full-context result is still delivered";
    EXPECT_TRUE(log.contains("recognising with the full context"));
}

/// A real model, when one is at hand: SORVANO_MODELS_DIR holding a ggml Whisper file (at its top or
/// one folder down).
TEST(SusurraEngineRealModel, RecognisesReadSpeech) {
    const char* dir = std::getenv("SORVANO_MODELS_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "SORVANO_MODELS_DIR not set";
    std::optional<fs::path> folder;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() > 1) continue;
        const fs::path& path = it->path();
        if (path.filename().string().rfind("ggml-", 0) == 0 && path.extension() == ".bin") {
            folder = path.parent_path();
            break;
        }
    }
    if (!folder) GTEST_SKIP() << "no ggml Whisper model in " << dir;
    auto speech = test::librivoxSpeech("0880");
    if (speech.empty()) GTEST_SKIP() << "pocketsphinx test data not installed";

    SusurraEngine engine("real", folder->string());
    engine.loadModels();
    auto result = engine.transcribe(speech);
    std::string lower;
    for (char c : result.text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int found = 0;
    for (const char* word : {"he", "was", "not", "ill", "disposed", "young", "man"}) {
        if (lower.find(word) != std::string::npos) ++found;
    }
    EXPECT_GE(found, 5) << result.text;
}

}  // namespace
}  // namespace sorvano

