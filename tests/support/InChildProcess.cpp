#include "InChildProcess.hpp"

#include <gtest/gtest.h>
#include <link.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "Progress.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {
namespace {

// Names, in the child, the test it runs for its parent.
constexpr const char* childMarker = "SORVANO_TEST_IN_CHILD_PROCESS";

std::string currentTest() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

/// The environment guard's file when it guards this program (it took itself out of LD_PRELOAD as it
/// loaded, so the child gets it back here); empty otherwise.
std::string environmentGuard() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (!name.ends_with("/libsorvano-test-environment-guard.so")) return 0;
            *static_cast<std::string*>(data) = std::string(name);
            return 1;
        },
        &found);
    return found;
}

}  // namespace

bool inChildProcessWith(const EnvironmentOverrides& overrides) {
    const std::string test = currentTest();
    if (const char* running = std::getenv(childMarker); running && !test.empty() && test == running) return true;

    EnvironmentOverrides environment = overrides;
    environment.emplace_back(childMarker, test);
    if (const std::string guard = environmentGuard(); !guard.empty()) {
        const char* preload = std::getenv("LD_PRELOAD");
        environment.emplace_back("LD_PRELOAD", preload && *preload ? std::string(preload) + ":" + guard : guard);
    }
    const TempDir dir;
    const fs::path log = dir / "child.log";
    const pid_t child = spawnProcess({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
                                     environment, log);
    if (child < 0) {
        ADD_FAILURE() << "could not start the child process of " << test;
        return false;
    }
    // The child starts as its parent did (an X server first, for a Qt program), then runs the one test.
    const int status = waitForExitOrKill(child, Progress().file(log), {.stall = std::chrono::minutes(1)}).value_or(-1);
    const std::string said = fileTail(log, 6000);
    if (status == 0 && said.find("[  SKIPPED ] " + test) != std::string::npos)
        [&] { GTEST_SKIP() << "skipped in its child process:\n" << said; }();
    else if (status != 0 || said.find("[       OK ] " + test) == std::string::npos)
        ADD_FAILURE() << test << " failed in its child process (status " << status << "):\n" << said;
    return false;
}

}  // namespace sorvano::test
