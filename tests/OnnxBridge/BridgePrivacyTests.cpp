// The runtime under the bridge must not keep files of its own about the user's machine or models,
// whatever the environment the program was started with. This program is started again below, as
// the child half, in an environment that asks for nothing (the runtime's own switch empty, no CI
// flag), with a home and cache folder of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge.h"
#include "Spawn.hpp"

using namespace sorvano::test;

namespace {

constexpr const char* kModelsVariable = "SORVANO_BRIDGE_PRIVACY_MODELS";

std::vector<std::string> everythingUnder(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path().string());
    return found;
}

// The child half: starts the runtime, creates every kind of session and runs them once. It runs
// before main, as code of the program may: the bridge must keep the runtime quiet from the start.
void runTheBridge(const fs::path& models) {
    if (ort_initialize() != 0) std::_Exit(10);
    VadSession* vad = ort_create_vad_session(sileroModel().c_str());
    AsrSession* encoder = ort_create_asr_session((models / "encoder.onnx").c_str());
    DecoderSession* decoder = ort_create_decoder_session((models / "decoder_s1.onnx").c_str());
    if (!vad || !encoder || !decoder) std::_Exit(11);
    std::vector<float> frame(512, 0.1f);
    ort_run_vad(vad, frame.data(), 512);
    ort_destroy_vad_session(vad);
    ort_destroy_asr_session(encoder);
    ort_destroy_decoder_session(decoder);
    ort_shutdown();
    std::_Exit(0);
}

const bool kPrivacyChild = [] {
    if (const char* models = std::getenv(kModelsVariable)) runTheBridge(models);
    return false;
}();

}  // namespace

TEST(BridgePrivacy, TheRuntimeWritesNothingIntoHomeOrTheCacheFolder) {
    TempDir dir, logs;
    const fs::path home = dir / "home", cache = dir / "cache";
    fs::create_directories(home);
    fs::create_directories(cache);
    const fs::path log = logs / "child.log";
    // An empty value counts as unset for the runtime; a CI flag alone would silence it.
    const EnvironmentOverrides environment{{"HOME", home.string()},
                                           {"XDG_CACHE_HOME", cache.string()},
                                           {"ORT_DISABLE_TELEMETRY", ""},
                                           {"CI", ""},
                                           {kModelsVariable, generatedModels().string()}};
    const pid_t child = spawnProcess({fs::read_symlink("/proc/self/exe").string()}, environment, log);
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitForExitOrKill(child), 0) << fileTail(log);
    EXPECT_EQ(everythingUnder(home), std::vector<std::string>{});
    EXPECT_EQ(everythingUnder(cache), std::vector<std::string>{});
    EXPECT_EQ(everythingUnder(dir.path()).size(), 2u);
}
