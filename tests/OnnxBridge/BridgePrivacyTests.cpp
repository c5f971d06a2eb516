// The runtime under the bridge must not keep files of its own about the user's machine or models.
// This program runs nothing else, so the runtime is first started in the child made below, with a
// home and cache folder of the test's own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge.h"

using namespace sorvano::test;

namespace {

std::vector<std::string> everythingUnder(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path().string());
    return found;
}

// Runs in the forked child: starts the runtime, creates every kind of session and runs them once.
void runTheBridge(const fs::path& home, const fs::path& cache) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::unsetenv("ORT_DISABLE_TELEMETRY");
    if (ort_initialize() != 0) std::_Exit(10);
    VadSession* vad = ort_create_vad_session(sileroModel().c_str());
    AsrSession* encoder = ort_create_asr_session(model("encoder.onnx").c_str());
    DecoderSession* decoder = ort_create_decoder_session(model("decoder_s1.onnx").c_str());
    if (!vad || !encoder || !decoder) std::_Exit(11);
    std::vector<float> frame(512, 0.1f);
    ort_run_vad(vad, frame.data(), 512);
    ort_destroy_vad_session(vad);
    ort_destroy_asr_session(encoder);
    ort_destroy_decoder_session(decoder);
    ort_shutdown();
    std::_Exit(0);
}

}  // namespace

TEST(BridgePrivacy, TheRuntimeWritesNothingIntoHomeOrTheCacheFolder) {
    // A fork keeps the folder names the parent made; the parent has not started the runtime.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const fs::path home = dir / "home", cache = dir / "cache";
    fs::create_directories(home);
    fs::create_directories(cache);
    model("encoder.onnx");  // generated here, so the child only reads
    EXPECT_EXIT(runTheBridge(home, cache), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(everythingUnder(home), std::vector<std::string>{});
    EXPECT_EQ(everythingUnder(cache), std::vector<std::string>{});
    EXPECT_EQ(everythingUnder(dir.path()).size(), 2u);
}
