// The application starts the runtime on a worker while its GUI thread runs: starting it must leave
// the process environment as the program began with it. CTest runs this suite in a process of its
// own, so the runtime first starts here.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "EnvironmentSnapshot.hpp"
#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge.h"

using namespace sorvano::test;

TEST(BridgeEnvironment, StartingTheRuntimeOnAWorkerLeavesTheEnvironmentAsItWas) {
    const EnvironmentSnapshot before;
    std::thread worker([] {
        // Started, used, shut down and started again, as a change of models does.
        for (int start = 0; start < 2; ++start) {
            ASSERT_EQ(ort_initialize(), 0) << ort_last_error();
            VadSession* vad = ort_create_vad_session(sileroModel().c_str());
            ASSERT_NE(vad, nullptr) << ort_last_error();
            std::vector<float> frame(512, 0.1f);
            float probability = -1;
            EXPECT_EQ(ort_run_vad_checked(vad, frame.data(), 512, &probability), 0) << ort_last_error();
            ort_destroy_vad_session(vad);
            ort_shutdown();
        }
    });
    worker.join();
    EXPECT_TRUE(before.sameArray()) << "the environment's array was replaced";
    EXPECT_EQ(before.changes(), std::vector<std::string>{});
}
