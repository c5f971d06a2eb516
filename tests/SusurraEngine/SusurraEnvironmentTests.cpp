// The application loads a Whisper model and recognises on workers while its GUI thread runs: neither
// may change the process environment. CTest runs this suite in a process of its own, so whisper.cpp
// first starts here.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "EnvironmentSnapshot.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "SusurraTestSupport.hpp"

namespace sorvano {
namespace {

TEST(SusurraEnvironment, LoadingAndRecognisingOnAWorkerLeaveTheEnvironmentAsItWas) {
    test::TempDir dir;
    test::makeWhisperModel(dir / "ggml-base.bin");
    const test::EnvironmentSnapshot before;
    std::thread worker([&] {
        SusurraEngine engine("openai_whisper-base", dir.path().string(), {});
        engine.loadModels();
        EXPECT_NO_THROW(engine.transcribe(SampleArray(16000, 0.01f)));
    });
    worker.join();
    EXPECT_TRUE(before.sameArray()) << "the environment's array was replaced";
    EXPECT_EQ(before.changes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sorvano
