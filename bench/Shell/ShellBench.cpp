// The whole `sorvano` program on a private X server with a tray, without speech models:
//   LaunchToTrayDocked  process start until the tray has embedded the icon (target: under 1 s)
//   IdleFootprint       resident memory once idle, and CPU used over 10 s of idling (goal: 0%)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "XTestServer.hpp"
#include "XWindows.hpp"

namespace {

using namespace sorvano;
using Clock = std::chrono::steady_clock;

test::XTestServer& server() {
    static test::XTestServer x(test::XTestServer::Options{.windowManager = true, .tray = true});
    return x;
}

struct RunningApp {
    test::TempDir dir;
    pid_t pid = -1;

    RunningApp() {
        for (const char* folder : {"home", "config", "data", "runtime"}) std::filesystem::create_directory(dir / folder);
        ::chmod((dir / "runtime").c_str(), 0700);
        test::EnvironmentOverrides env{{"DISPLAY", server().display()},
                                       {"WAYLAND_DISPLAY", ""},
                                       {"QT_QPA_PLATFORM", "xcb"},
                                       {"HOME", (dir / "home").string()},
                                       {"XDG_CONFIG_HOME", (dir / "config").string()},
                                       {"XDG_DATA_HOME", (dir / "data").string()},
                                       {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
        pid = test::spawnProcess({test::toolPath("sorvano").string()}, env, dir / "log");
    }
    ~RunningApp() {
        if (pid > 0) test::stopProcess(pid);
    }
    bool waitDocked() const {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (test::dockedTrayIcon(server().display())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

/// utime + stime of a process in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

long residentKilobytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

bool ready(benchmark::State& state) {
    if (!test::toolBuilt("sorvano")) {
        state.SkipWithError("sorvano is not built");
        return false;
    }
    if (!server().available()) {
        state.SkipWithError(server().unavailableReason().c_str());
        return false;
    }
    return true;
}

void LaunchToTrayDocked(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto start = Clock::now();
        RunningApp app;
        if (!app.waitDocked()) {
            state.SkipWithError("the tray icon did not dock");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(LaunchToTrayDocked)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void IdleFootprint(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        RunningApp app;
        if (!app.waitDocked()) {
            state.SkipWithError("the tray icon did not dock");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up work settle
        const long before = cpuTicks(app.pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long after = cpuTicks(app.pid);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["idle_cpu_percent"] = 100.0 * (after - before) / ::sysconf(_SC_CLK_TCK) / seconds;
        state.counters["rss_MB"] = residentKilobytes(app.pid) / 1024.0;
    }
}
BENCHMARK(IdleFootprint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
