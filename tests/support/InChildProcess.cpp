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

std::optional<ChildEnd> endOfChildProcessWith(const EnvironmentOverrides& overrides) {
    const std::string test = currentTest();
    if (const char* running = std::getenv(childMarker); running && !test.empty() && test == running) return std::nullopt;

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
    if (child < 0) return ChildEnd{-1, "could not start the child process of " + test};
    // The child starts as its parent did (an X server first, for a Qt program), then runs the one test.
    const int status = waitForExitOrKill(child, Progress().file(log), {.stall = std::chrono::minutes(1)}).value_or(-1);
    return ChildEnd{status, fileTail(log, 6000)};
}

bool inChildProcessWith(const EnvironmentOverrides& overrides) {
    const auto end = endOfChildProcessWith(overrides);
    if (!end) return true;
    const std::string test = currentTest();
    if (end->status == 0 && end->output.find("[  SKIPPED ] " + test) != std::string::npos)
        [&] { GTEST_SKIP() << "skipped in its child process:\n" << end->output; }();
    else if (end->status != 0 || end->output.find("[       OK ] " + test) == std::string::npos)
        ADD_FAILURE() << test << " failed in its child process (status " << end->status << "):\n" << end->output;
    return false;
}

}  // namespace sorvano::test
