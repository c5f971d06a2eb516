/*
 * Tests the ONNX Runtime bridge's C interface: creating ASR, decoder and VAD sessions from good
 * and broken models, detecting decoder schemas, falling back from a refused CoreML provider,
 * failing and retrying initialisation, starting again after shutdown, keeping last-error text per
 * thread, and honouring the thread-pool variables. All tests share the process-wide runtime, so
 * several call ort_shutdown or ort_initialize first to set the state they need. Models come from
 * the generated fixture folder through model().
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge.h"
#include "OnnxBridge/src/onnx_bridge_internal.hpp"

using namespace sorvano::test;

namespace {

// Copies into std::string so EXPECT_EQ compares text, not pointers; this relies on ort_last_error
// never returning null, which the first test checks.
std::string sessionError() { return ort_last_error(); }

// Records a known text on this thread, so that a later check can tell whether anything replaced it.
void recordMarkerError() { EXPECT_EQ(ort_run_vad(nullptr, nullptr, 0), 0.0f); }
// The text recordMarkerError leaves behind; if it is still the last error after later calls, none
// of those calls recorded an error on this thread.
constexpr const char* kMarker = "Invalid arguments to ort_run_vad";

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before its path is returned.
std::string writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The empty check holds only if no earlier call on this thread has recorded an error.
TEST(BridgeSessions, LastErrorStartsEmptyAndEmptyPathsFailWithTheirText) {
    EXPECT_NE(ort_last_error(), nullptr);
    EXPECT_EQ(sessionError(), "");
    // A null path and an empty path give the same text, for each of the three session kinds.
    EXPECT_EQ(ort_create_asr_session(""), nullptr);
    EXPECT_EQ(sessionError(), "Model path is empty");
    EXPECT_EQ(ort_create_decoder_session(nullptr), nullptr);
    EXPECT_EQ(sessionError(), "Model path is empty");
    EXPECT_EQ(ort_create_vad_session(""), nullptr);
    EXPECT_EQ(sessionError(), "Model path is empty");
    // Destroying nothing is allowed; freeing nothing too.
    ort_destroy_asr_session(nullptr);
    ort_destroy_decoder_session(nullptr);
    ort_destroy_vad_session(nullptr);
    ort_free_buffer(nullptr);
}

// Four unusable files: one that does not exist, the first half of a real model, 4096 bytes of
// 0x7f, and an empty file; only the ASR call's message is checked for being non-empty.
TEST(BridgeSessions, MissingTruncatedAndCorruptModelsFailWithTheRuntimesMessage) {
    TempDir dir;
    std::string full = readFile(model("encoder.onnx"));
    ASSERT_GT(full.size(), 100u);
    const std::string paths[] = {
        (dir / "missing.onnx").string(),
        writeFile(dir / "truncated.onnx", full.substr(0, full.size() / 2)),
        writeFile(dir / "garbage.onnx", std::string(4096, '\x7f')),
        writeFile(dir / "empty.onnx", ""),
    };
    for (const auto& path : paths) {
        EXPECT_EQ(ort_create_asr_session(path.c_str()), nullptr) << path;
        EXPECT_FALSE(sessionError().empty()) << path;
        EXPECT_EQ(ort_create_decoder_session(path.c_str()), nullptr) << path;
        EXPECT_EQ(ort_create_vad_session(path.c_str()), nullptr) << path;
    }
    // The missing file is tried again last, so the text checked is its own and must name the file.
    EXPECT_EQ(ort_create_asr_session(paths[0].c_str()), nullptr);
    EXPECT_NE(sessionError().find("missing.onnx"), std::string::npos) << sessionError();
}

TEST(BridgeSessions, DecoderSchemasAreDetectedAndAMixedOneIsRefused) {
    const char* accepted[] = {"decoder_s1.onnx", "decoder_s1_int64_no_length.onnx", "decoder_s2_minimal.onnx",
                              "decoder_s2_int32.onnx", "decoder_s2_int64.onnx", "script_s1.onnx", "script_s2.onnx"};
    for (const char* name : accepted) {
        DecoderSession* session = ort_create_decoder_session(model(name).c_str());
        ASSERT_NE(session, nullptr) << name << ": " << sessionError();
        // The expected schema comes from the name: "decoder_s1_int64_no_length.onnx" contains "s1"
        // and expects 1, while "decoder_s2_int32.onnx" expects 2.
        EXPECT_EQ(session->schema, std::string(name).find("s1") != std::string::npos ? 1 : 2) << name;
        ort_destroy_decoder_session(session);
    }

    DecoderSession* s1 = ort_create_decoder_session(model("decoder_s1.onnx").c_str());
    ASSERT_NE(s1, nullptr);
    EXPECT_TRUE(s1->has_prednet_lengths_orig);
    EXPECT_EQ(s1->targets_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
    ort_destroy_decoder_session(s1);

    DecoderSession* s2 = ort_create_decoder_session(model("decoder_s2_int64.onnx").c_str());
    ASSERT_NE(s2, nullptr);
    EXPECT_TRUE(s2->has_target_length);
    EXPECT_TRUE(s2->has_index);
    EXPECT_TRUE(s2->has_prednet_lengths_output);
    EXPECT_EQ(s2->targets_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    EXPECT_EQ(s2->index_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    EXPECT_EQ(s2->prednet_lengths_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    ort_destroy_decoder_session(s2);

    DecoderSession* minimal = ort_create_decoder_session(model("decoder_s2_minimal.onnx").c_str());
    ASSERT_NE(minimal, nullptr);
    EXPECT_FALSE(minimal->has_target_length);
    EXPECT_FALSE(minimal->has_index);
    EXPECT_FALSE(minimal->has_prednet_lengths_output);
    ort_destroy_decoder_session(minimal);

    // Encoder and VAD models are refused with the same schema message as a mixed decoder.
    for (const char* refused : {"decoder_mixed.onnx", "encoder.onnx", "vad.onnx"}) {
        EXPECT_EQ(ort_create_decoder_session(model(refused).c_str()), nullptr) << refused;
        EXPECT_EQ(sessionError(), "Decoder model has an unsupported input/output schema") << refused;
    }
}

// An unknown compute unit makes the provider refuse; the sessions are still created, and the
// marker surviving shows the refusal leaves the last error untouched.
TEST(BridgeSessions, ARefusedCoreMLProviderFallsBackToTheCpuSilently) {
    ScopedEnv coreml("SORVANO_ORT_COREML_ENABLED", "on");
    ScopedEnv units("SORVANO_ORT_COREML_COMPUTE_UNITS", "NotAUnit");
    ASSERT_EQ(ort_initialize(), 0);
    recordMarkerError();
    AsrSession* encoder = ort_create_asr_session(model("encoder.onnx").c_str());
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(sessionError(), kMarker) << "the provider's refusal is not recorded";
    DecoderSession* decoder = ort_create_decoder_session(model("decoder_s1.onnx").c_str());
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(sessionError(), kMarker);
    ort_destroy_decoder_session(decoder);
    ort_destroy_asr_session(encoder);

    // A real failure after the refused provider is still the CPU's own message.
    EXPECT_EQ(ort_create_asr_session("/nonexistent/encoder.onnx"), nullptr);
    EXPECT_NE(sessionError(), kMarker);
}

// Requesting API version 9999 makes initialisation fail with a message naming both that version
// and the library's, and session creation then fails too.
TEST(BridgeSessions, AnUnavailableApiVersionFailsNamingTheLibraryVersionAndIsRetried) {
    ort_shutdown();
    sorvano::onnxbridge::set_requested_api_version_for_testing(9999);
    EXPECT_EQ(ort_initialize(), -1);
    std::string message = sessionError();
    EXPECT_EQ(message.rfind("Failed to acquire ONNX Runtime API", 0), 0u) << message;
    EXPECT_NE(message.find("9999"), std::string::npos) << message;
    EXPECT_NE(message.find("ONNX Runtime 1."), std::string::npos) << message;
    EXPECT_EQ(ort_create_vad_session(model("vad.onnx").c_str()), nullptr);

    // Resetting the request to 0 and initialising again succeeds, so a failed initialisation is
    // not kept.
    sorvano::onnxbridge::set_requested_api_version_for_testing(0);
    ASSERT_EQ(ort_initialize(), 0);
    VadSession* vad = ort_create_vad_session(model("vad.onnx").c_str());
    EXPECT_NE(vad, nullptr) << sessionError();
    ort_destroy_vad_session(vad);
}

// Double initialise and double shutdown must be harmless; a session created after shutdown must
// initialise the runtime again, which running the encoder proves.
TEST(BridgeSessions, ShutdownThenUseInitialisesAgain) {
    ASSERT_EQ(ort_initialize(), 0);
    ASSERT_EQ(ort_initialize(), 0);
    ort_shutdown();
    ort_shutdown();
    AsrSession* encoder = ort_create_asr_session(model("encoder.onnx").c_str());
    ASSERT_NE(encoder, nullptr) << sessionError();
    // The buffer holds 128 values for each of the 8 frames passed.
    std::vector<float> features(128 * 8, 0.5f);
    float* values = nullptr;
    int64_t count = 0, encoded = 0;
    EXPECT_EQ(ort_run_encoder(encoder, features.data(), 8, features.size(), &values, &count, &encoded), 0);
    ort_free_buffer(values);
    ort_destroy_asr_session(encoder);
}

TEST(BridgeSessions, ConcurrentFirstUseInitialisesOnceAndErrorsStayWithTheirThread) {
    const std::string path = model("vad.onnx");
    // Shutting down first makes the eight threads race on the first initialisation once go is set.
    ort_shutdown();
    recordMarkerError();
    constexpr int kThreads = 8;
    std::atomic<int> created{0};
    std::atomic<bool> go{false};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            if (VadSession* session = ort_create_vad_session(path.c_str())) {
                ++created;
                // Each thread fails in its own way; another thread's failure must not show through.
                std::vector<float> samples(100 + i, 0.0f);
                // Even threads pass 100 + i samples instead of 512 and get the size error; odd
                // threads pass null and get the argument error.
                if (i % 2 == 0)
                    ort_run_vad(session, samples.data(), static_cast<int32_t>(samples.size()));
                else
                    ort_run_vad(session, nullptr, 512);
                // Yielding gives other threads time to fail, so a shared error slot would show the
                // wrong text here.
                for (int k = 0; k < 50; ++k) std::this_thread::yield();
                errors[i] = ort_last_error();
                ort_destroy_vad_session(session);
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Every thread got a session, so the concurrent first use failed none of them.
    EXPECT_EQ(created.load(), kThreads);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(errors[i], i % 2 == 0 ? "Silero VAD expects exactly 512 samples at 16kHz per call"
                                        : "Invalid arguments to ort_run_vad")
            << "thread " << i;
    EXPECT_EQ(sessionError(), kMarker) << "the other threads' failures stay with them";
}

namespace {

// Each entry in /proc/self/task is one thread of this process.
size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Reads utime and stime from /proc/self/stat as seconds: 250 ticks with 100 ticks per second gives
// 2.5.
double processCpuSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name (which ends with ')'): utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Each case expects intra-op threads minus one new threads, since the caller is the pool's first
// worker: "4" gives 3.
TEST(BridgeSessions, ThreadVariablesAreHonouredAndIdleWorkersDoNotSpin) {
    ASSERT_EQ(ort_initialize(), 0);
    struct Case {
        const char* intra;
        size_t extraThreads;  // the calling thread is the pool's first worker
    };
    for (const Case c : {Case{"1", 0}, Case{"4", 3}}) {
        ScopedEnv intra("SORVANO_ORT_INTRA_OP_THREADS", c.intra), inter("SORVANO_ORT_INTER_OP_THREADS", "1");
        const size_t before = threadCount();
        AsrSession* encoder = ort_create_asr_session(model("encoder.onnx").c_str());
        ASSERT_NE(encoder, nullptr) << sessionError();
        // The difference assumes no other thread starts or ends while the session is created.
        EXPECT_EQ(threadCount() - before, c.extraThreads) << "intra-op threads " << c.intra;

        std::vector<float> features(128 * 4000, 0.5f);
        float* values = nullptr;
        int64_t count = 0, encoded = 0;
        // 4000 frames make a run long enough for the workers to take part before they go idle.
        ASSERT_EQ(ort_run_encoder(encoder, features.data(), 4000, features.size(), &values, &count, &encoded), 0);
        ort_free_buffer(values);
        // Idle after a run: the workers sleep instead of spinning on a core.
        const double cpuBefore = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Over 500 ms of idleness the whole process may use under 0.1 CPU seconds; a spinning
        // worker would use close to 0.5.
        EXPECT_LT(processCpuSeconds() - cpuBefore, 0.1) << "intra-op threads " << c.intra;
        ort_destroy_asr_session(encoder);
    }
}
