// The coordinator on a private desktop (X server, openbox, the test window), session bus and sound
// server:
//   IdleWithPipeline         started with a pipeline and a hot key, then left alone: CPU over 10 s
//                            without dictation (goal: 0%) and context switches per thread (goal: none).
//   PressToCaptureStart      from the hot-key press until capture has started, GUI-thread time only
//                            (goal: under 1 ms, no blocking call).
//   ReleaseToLastCharacter   from the hot-key release to the last character of the burst in the test
//                            window, less the engine's own reported latency (goal: 150 ms or less),
//                            typed and pasted; the deterministic engine over the real Silero scorer.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QSignalSpy>
#include <dirent.h>
#include <fstream>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "AccessibilityBus.hpp"
#include "CoordinatorFakes.hpp"
#include "Coordinator/AppCoordinator.hpp"
#include "DictationRig.hpp"
#include "PausedSpeech.hpp"
#include "TestDesktop.hpp"
#include "DeterministicTestEngine.hpp"
#include "EnergyVADScorer.hpp"
#include "PulseTestServer.hpp"
#include "Settings/SettingsManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "TestSupport.hpp"

// Xlib after Qt.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace sorvano {
namespace {

test::TestDesktop* desktop = nullptr;
test::PulseTestServer* sound = nullptr;
test::TestWindow* window = nullptr;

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

/// The coordinator over the real pipeline, capture and microphone check, with the deterministic
/// engine and a hot key the benchmark presses itself.
struct BenchCoordinator {
    BenchCoordinator() {
        for (const auto* list : {&ModelPathResolver::encoderCandidates(), &ModelPathResolver::decoderCandidates(),
                                 &ModelPathResolver::vocabularyCandidates(), &ModelPathResolver::vadCandidates()})
            touch(models / list->front());
        auto field = std::make_shared<test::FakeField>(journal);
        AppCoordinator::Dependencies d;
        d.appState = appState;
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        d.settingsManager = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
        d.modelManager = std::make_shared<test::FakeModels>(ModelIdSet{});
        d.hotkeyManager = hotkeys;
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
        coordinator = std::make_unique<AppCoordinator>(std::move(d));
    }
    ~BenchCoordinator() {
        if (coordinator->hasStarted()) coordinator->shutdown();
    }
    bool start() {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        coordinator->start();
        return activated.wait(30000);
    }

    test::TempDir models;
    test::Journal journal;
    std::shared_ptr<AppState> appState = std::make_shared<AppState>();
    std::shared_ptr<test::FakeHotkeys> hotkeys = std::make_shared<test::FakeHotkeys>(journal);
    std::unique_ptr<AppCoordinator> coordinator;
};

void IdleWithPipeline(benchmark::State& state) {
    BenchCoordinator bench;
    if (!bench.start()) {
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
}
BENCHMARK(IdleWithPipeline)->Iterations(1)->Unit(benchmark::kSecond);

/// The hot key's press handled on the GUI thread until the microphone stream is started: the
/// microphone check answers from what the sound server last told, so nothing here waits on a peer.
void PressToCaptureStart(benchmark::State& state) {
    BenchCoordinator bench;
    if (!bench.start()) {
        state.SkipWithError("the pipeline was not set up");
        return;
    }
    double checkSeconds = 0;
    for (auto _ : state) {
        const auto checked = std::chrono::steady_clock::now();
        (void)bench.coordinator->permissionManager()->checkMicrophonePermission();
        checkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - checked).count();
        const auto pressed = std::chrono::steady_clock::now();
        bench.hotkeys->press();
        const auto handled = std::chrono::steady_clock::now();
        if (!bench.coordinator->isRecordingActive() || bench.coordinator->pipeline()->state() == PipelineState::idle) {
            state.SkipWithError("the press did not start a capture");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(handled - pressed).count());
        bench.hotkeys->release();
        QSignalSpy idle(bench.appState.get(), &AppState::pipelineStateChanged);
        while (bench.coordinator->pipeline()->state() != PipelineState::idle && idle.wait(5000)) {
        }
    }
    // The part of the press that is the microphone check, on its own.
    state.counters["microphone_check_us"] = 1e6 * checkSeconds / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(PressToCaptureStart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// Keeps the event loop turning until the condition holds, without sleeping, so the figure is not
/// rounded up to a polling interval.
bool spinUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::yield();
    }
    return true;
}

void ReleaseToLastCharacter(benchmark::State& state, bool paste) {
    if (!desktop || !window) {
        state.SkipWithError("no desktop");
        return;
    }
    // One phrase, cut where its sound ends: the burst is still open when the key goes up.
    test::TempDir speech;
    const auto spans = test::makePausedSpeech(speech / "paused.wav", 1.0);
    if (spans.empty() || test::runCommand("sox " + (speech / "paused.wav").string() + " " +
                                          (speech / "phrase.wav").string() + " trim 0 " +
                                          std::to_string(spans[0].end + 0.05)) != 0) {
        state.SkipWithError("no speech");
        return;
    }
    test::DictationRig::Options options;
    options.deterministicEngine = true;
    options.paste = paste;
    test::DictationRig rig(desktop->display(), options);
    if (!rig.ready() || !rig.start()) {
        state.SkipWithError(("the pipeline was not set up: " + rig.failure()).c_str());
        return;
    }
    Display* keyboard = XOpenDisplay(desktop->display().c_str());
    const KeyCode shift = XKeysymToKeycode(keyboard, XK_Shift_L);
    const KeyCode capsLock = XKeysymToKeycode(keyboard, XK_Caps_Lock);
    for (auto _ : state) {
        window->setText("");
        const size_t entries = rig.history->entries().size();
        XTestFakeKeyEvent(keyboard, shift, True, CurrentTime);
        XTestFakeKeyEvent(keyboard, capsLock, True, CurrentTime);
        XTestFakeKeyEvent(keyboard, capsLock, False, CurrentTime);
        XFlush(keyboard);
        if (!spinUntil([&] { return rig.state->pipelineState() != PipelineState::idle; })) {
            state.SkipWithError("recording did not start");
            break;
        }
        auto playing = std::async(std::launch::async, [&] { return sound->play(speech / "phrase.wav"); });
        spinUntil([&] { return playing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(60));
        const auto released = std::chrono::steady_clock::now();
        XTestFakeKeyEvent(keyboard, shift, False, CurrentTime);
        XFlush(keyboard);
        const bool arrived = spinUntil([&] {
            if (rig.history->entries().size() <= entries) return false;
            const std::string text = window->text().text;
            const std::string last = rig.history->entries().front().text;
            return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
        });
        const auto done = std::chrono::steady_clock::now();
        if (!arrived) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        // The history keeps the engine's reported latency as the entry's duration.
        const double engineSeconds = rig.history->entries().front().durationSeconds;
        state.SetIterationTime(std::chrono::duration<double>(done - released).count() - engineSeconds);
        spinUntil([&] { return !rig.coordinator->isRecordingActive() && rig.state->pipelineState() == PipelineState::idle; });
    }
    XCloseDisplay(keyboard);
}
BENCHMARK_CAPTURE(ReleaseToLastCharacter, typed, false)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReleaseToLastCharacter, pasted, true)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvano

int main(int argc, char** argv) {
    using namespace sorvano;
    ::benchmark::Initialize(&argc, argv);
    test::PulseTestServer theSound;
    if (!theSound.available()) {
        std::cerr << "no sound server: " << theSound.unavailableReason() << "\n";
        return 1;
    }
    theSound.useForThisProcess();
    sound = &theSound;
    // The typing and pasting benchmark needs the desktop; the idle one runs without it.
    test::TestDesktop theDesktop;
    std::unique_ptr<test::AccessibilityBus> bus;
    if (theDesktop.available()) {
        theDesktop.useForThisProcess();
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        bus = std::make_unique<test::AccessibilityBus>(theDesktop.display());
        if (bus->available()) bus->useForThisProcess();
        desktop = &theDesktop;
    } else {
        std::cerr << "no desktop (" << theDesktop.unavailableReason() << "): typing is not measured\n";
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    std::unique_ptr<test::TestWindow> theWindow;
    if (desktop) {
        test::TestWindow::Options options = test::TestWindow::Options().withTitle("Notes").withAppId("org.example.Notes");
        if (bus && bus->available()) options.environment = bus->environment();
        theWindow = theDesktop.openWindow(options);
        if (theWindow->waitReady()) window = theWindow.get();
        else std::cerr << theWindow->failure() << "\n";
    }
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
