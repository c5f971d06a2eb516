// The whole `sorvano` program on a private X server with a tray, without speech models:
//   LaunchToTrayDocked  process start until the tray has embedded the icon (target: under 1 s)
//   IdleFootprint       resident memory once idle, and CPU used over 10 s of idling (goal: 0%)
//   IdleWakeUps         how often the program's threads wake over 10 s of idling (goal: none), on a
//                       first launch (the setup window, offline) and once set up (speech models in
//                       place, a sound server with a microphone)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "PulseTestServer.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsKeys.hpp"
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

    RunningApp() : RunningApp([](const test::TempDir&) { return test::EnvironmentOverrides{}; }) {}
    /// `prepare` fills the fresh profile before the launch and returns environment of its own.
    explicit RunningApp(const std::function<test::EnvironmentOverrides(const test::TempDir&)>& prepare) {
        for (const char* folder : {"home", "config", "data", "runtime", "tmp"}) std::filesystem::create_directory(dir / folder);
        ::chmod((dir / "runtime").c_str(), 0700);
        test::EnvironmentOverrides env = prepare(dir);
        env.insert(env.end(), {{"DISPLAY", server().display()},
                               {"WAYLAND_DISPLAY", ""},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"HOME", (dir / "home").string()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                               // Instances also meet in the temporary folder: a private one keeps runs apart.
                               {"TMPDIR", (dir / "tmp").string()},
                               // Offline: a first launch's download fails at once instead of reaching the hub.
                               {"HF_ENDPOINT", "http://127.0.0.1:9"}});
        pid = test::spawnProcess({test::toolPath("sorvano").string()}, env, dir / "log");
    }
    ~RunningApp() {
        if (pid > 0) test::stopProcess(pid);
    }
    bool waitForLog(const std::string& text) const {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            std::ifstream in(dir / "log");
            if (std::string((std::istreambuf_iterator<char>(in)), {}).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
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

/// Context switches of each thread of `pid` (voluntary and not): each is a wake-up or follows one.
std::map<std::string, long> threadSwitches(pid_t pid) {
    std::map<std::string, long> switches;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        long count = 0;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                count += std::stol(line.substr(line.find(':') + 1));
        }
        switches[task.path().filename().string()] = count;
    }
    return switches;
}

/// Wake-ups between two readings: a thread that ended woke at least to end.
long wakeUpsBetween(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
    long total = 0;
    for (const auto& [thread, count] : after) {
        auto earlier = before.find(thread);
        total += count - (earlier == before.end() ? 0 : earlier->second);
    }
    for (const auto& [thread, count] : before) total += after.contains(thread) ? 0 : 1;
    return total;
}

enum class Profile { firstLaunch, setUp };

void IdleWakeUps(benchmark::State& state) {
    if (!ready(state)) return;
    const auto profile = static_cast<Profile>(state.range(0));
    std::optional<test::PulseTestServer> sound;
    if (profile == Profile::setUp) {
        sound.emplace();
        if (!sound->available()) {
            state.SkipWithError(sound->unavailableReason().c_str());
            return;
        }
    }
    test::TempDir generated;
    if (profile == Profile::setUp &&
        test::runCommand(test::systemPython() + " " + (test::fixturesDir() / "make_onnx_models.py").string() + " " +
                         generated.path().string() + " >/dev/null") != 0) {
        state.SkipWithError("tests/fixtures/make_onnx_models.py failed");
        return;
    }
    auto prepare = [&](const test::TempDir& dir) {
        if (profile == Profile::firstLaunch) return test::EnvironmentOverrides{};
        const auto models = dir / "models";
        std::filesystem::create_directory(models);
        for (const auto& [from, to] : {std::pair{"encoder.onnx", "encoder.onnx"}, {"script_s1.onnx", "decoder.onnx"},
                                       {"vocabulary.txt", "vocabulary.txt"}})
            std::filesystem::copy_file(generated / from, models / to);
        QSettingsUserDefaults(QSettingsUserDefaults::defaultFilePath(
                                  {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}}))
            .set(SettingsKeys::hasCompletedOnboarding, true);
        return test::EnvironmentOverrides{{"PULSE_SERVER", sound->serverAddress()},
                                          {"SORVANO_MODELS_DIR", models.string()}};
    };
    for (auto _ : state) {
        RunningApp app(prepare);
        if (!app.waitDocked()) {
            state.SkipWithError("the tray icon did not dock");
            return;
        }
        // A first launch tries the download a few times (2 s and 4 s apart) before the setup window
        // says it failed; until then something is happening.
        if (profile == Profile::firstLaunch && !app.waitForLog("Download of parakeet-tdt-0.6b failed")) {
            state.SkipWithError("the first launch's download did not fail offline");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));  // let start-up work settle
        const auto before = threadSwitches(app.pid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["wake_ups_in_10s"] = static_cast<double>(wakeUpsBetween(before, threadSwitches(app.pid)));
    }
}
BENCHMARK(IdleWakeUps)
    ->ArgName("setUp")
    ->Arg(static_cast<int>(Profile::firstLaunch))
    ->Arg(static_cast<int>(Profile::setUp))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
