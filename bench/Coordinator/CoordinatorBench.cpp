// The coordinator started with a pipeline and a hot key, then left alone:
//   IdleWithPipeline   CPU over 10 s without dictation (goal: 0%) and context switches per thread
//                      (goal: none), with capture from a private sound server and the deterministic engine.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QSignalSpy>
#include <dirent.h>
#include <fstream>
#include <map>

#include "CoordinatorFakes.hpp"
#include "Coordinator/AppCoordinator.hpp"
#include "DeterministicTestEngine.hpp"
#include "EnergyVADScorer.hpp"
#include "PulseTestServer.hpp"
#include "Settings/SettingsManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

/// Voluntary plus involuntary context switches of every thread of this process, by thread id.
std::map<std::string, long> contextSwitches() {
    std::map<std::string, long> result;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return result;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        long total = 0;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        result[entry->d_name] = total;
    }
    ::closedir(dir);
    return result;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

void IdleWithPipeline(benchmark::State& state) {
    test::PulseTestServer sound;
    if (!sound.available()) {
        state.SkipWithError(sound.unavailableReason().c_str());
        return;
    }
    sound.useForThisProcess();
    test::TempDir models;
    for (const auto* list : {&ModelPathResolver::encoderCandidates(), &ModelPathResolver::decoderCandidates(),
                             &ModelPathResolver::vocabularyCandidates(), &ModelPathResolver::vadCandidates()})
        touch(models / list->front());

    test::Journal journal;
    auto field = std::make_shared<test::FakeField>(journal);
    AppCoordinator::Dependencies d;
    d.appState = std::make_shared<AppState>();
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    d.settingsManager = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
    d.modelManager = std::make_shared<test::FakeModels>(ModelIdSet{});
    d.hotkeyManager = std::make_shared<test::FakeHotkeys>(journal);
    d.textInjectionService = field;
    d.overlayPresenter = std::make_shared<test::FakeOverlay>(journal);
    d.frontmostAppDetector = std::make_shared<FixedFrontmostApp>();
    d.contextReader = field;
    d.correctionDetector = std::make_shared<test::FakeCorrections>();
    d.textPostProcessor = std::make_shared<test::ScriptedPostProcessor>();
    d.permissionManager = std::make_shared<PermissionManager>();
    d.runtimeUserDefaults = defaults;
    d.pathResolver = std::make_shared<ModelPathResolver>(ModelSearchPlaces{models.path(), models / "Models", {}});
    auto executor = std::make_shared<QtMainThreadExecutor>();
    PipelineFactories f = PipelineFactories::standard(executor);
    f.vadScorer = [](const std::string&) { return std::make_unique<EnergyVADScorer>(); };
    f.parakeetEngine = [](const ModelPaths&) { return std::make_shared<DeterministicTestEngine>(); };
    d.factories = f;
    d.mainExecutor = executor;
    AppCoordinator coordinator(std::move(d));
    QSignalSpy activated(&coordinator, &AppCoordinator::pipelineActivated);
    coordinator.start();
    if (!activated.wait(30000)) {
        state.SkipWithError("the pipeline was not set up");
        return;
    }
    for (auto _ : state) {
        const auto switchesBefore = contextSwitches();
        const double cpuBefore = cpuSeconds();
        QEventLoop idle;
        QTimer::singleShot(10000, &idle, &QEventLoop::quit);
        idle.exec();
        const double cpu = cpuSeconds() - cpuBefore;
        const auto switchesAfter = contextSwitches();
        long wakeups = 0;
        long busiest = 0;
        for (const auto& [thread, after] : switchesAfter) {
            const auto before = switchesBefore.find(thread);
            const long delta = after - (before == switchesBefore.end() ? 0 : before->second);
            wakeups += delta;
            busiest = std::max(busiest, delta);
        }
        state.counters["idle_cpu_percent"] = 100.0 * cpu / 10.0;
        state.counters["context_switches_all_threads"] = double(wakeups);
        state.counters["context_switches_busiest_thread"] = double(busiest);
        state.counters["threads"] = double(switchesAfter.size());
    }
    coordinator.shutdown();
}
BENCHMARK(IdleWithPipeline)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvano

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
