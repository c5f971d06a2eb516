// Text insertion and the hot key against a real X server with openbox and the project's test window:
// 200 characters typed or pasted until the window holds the last one, and a key press until its
// hot-key callback. Targets: typing under 150 ms, paste under 50 ms, the hot key under 10 ms.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/HotkeyManager.hpp"
#include "Desktop/TextInjectionService.hpp"
#include "Desktop/X11Keyboard.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/extensions/XTest.h>

namespace {

using namespace sorvano;

test::TestDesktop* desktop = nullptr;
test::TestWindow* window = nullptr;

const std::string twoHundred = [] {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "dictation ";
    return text;
}();

/// Keeps the event loop turning until the condition holds; no sleeping in between, so the figure is
/// not rounded up to a polling interval.
bool spinUntil(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::yield();
    }
    return true;
}

void insertAndWait(benchmark::State& state, bool paste) {
    auto keyboard = std::make_shared<X11Keyboard>(desktop->display());
    TextInjectionCollaborators collaborators;
    collaborators.keyboard = paste ? std::shared_ptr<KeyboardPosting>(std::make_shared<PasteOnlyKeyboard>(keyboard)) : keyboard;
    const auto service =
        TextInjectionService::create(std::make_shared<FrontmostAppDetector>(desktop->display()), collaborators);
    for (auto _ : state) {
        state.PauseTiming();
        window->setText("");
        service->resetSession();
        state.ResumeTiming();
        service->inject(twoHundred);
        if (!spinUntil([] { return window->text().text == twoHundred; })) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.PauseTiming();
        QTest::qWait(400);  // the clipboard's restore
        state.ResumeTiming();
    }
}

void BM_Type200Characters(benchmark::State& state) { insertAndWait(state, false); }
void BM_Paste200Characters(benchmark::State& state) { insertAndWait(state, true); }

void BM_HotkeyPressToCallback(benchmark::State& state) {
    HotkeyManager manager(desktop->display());
    int callbacks = 0;
    manager.onRecordingToggle = [&](bool) { ++callbacks; };
    const uint32_t f5 = 96;
    manager.registerHotkey(f5, 0);
    Display* display = XOpenDisplay(desktop->display().c_str());
    const KeyCode keycode = XKeysymToKeycode(display, *keysymForKeyCode(f5));
    for (auto _ : state) {
        const int before = callbacks;
        // What xdotool does for a key press, without its start-up time.
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
        XFlush(display);
        if (!spinUntil([&] { return callbacks > before; })) {
            state.SkipWithError("no callback");
            break;
        }
        state.PauseTiming();
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        XFlush(display);
        if (!spinUntil([&] { return callbacks > before + 1; })) state.SkipWithError("no release");
        state.ResumeTiming();
    }
    XCloseDisplay(display);
}

BENCHMARK(BM_Type200Characters)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Paste200Characters)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HotkeyPressToCallback)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    test::TestDesktop theDesktop;
    if (!theDesktop.available()) {
        std::cerr << "no desktop: " << theDesktop.unavailableReason() << "\n";
        return 1;
    }
    theDesktop.useForThisProcess();
    desktop = &theDesktop;
    QApplication app(argc, argv);
    auto theWindow = theDesktop.openWindow();
    if (!theWindow->waitReady()) {
        std::cerr << theWindow->failure() << "\n";
        return 1;
    }
    window = theWindow.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
