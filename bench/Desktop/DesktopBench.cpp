// Text insertion and the hot key against a real X server with openbox and the project's test window:
// texts typed or pasted until the window holds the last character (200 ASCII characters, 200
// Cyrillic ones, which the layout has no keys for, and 3,002 characters of Latin, accented, Greek,
// Cyrillic, CJK and emoji), and a key press until its hot-key callback. Targets: 200 ASCII characters
// typed under 150 ms, pasted under 50 ms, the hot key under 10 ms; beside 500 top-level windows of
// another program, as a busy desktop has, typed within 10% of the time without them. The "typed"
// counter says whether the typing road typed the text (1) or handed it to the paste (0). And the
// resident memory of 200 insertions in a row, typed and pasted in turn beside an accessibility bus and
// an input-method probe on a session bus: its growth per insertion from the second to the last. And
// 221 characters typed into a Firefox text area beside a tab of 30,000 rows, the browser on the
// accessibility bus (accessible:1, as the setup leaves it) and off it (accessible:0): what the checks
// before and during typing cost must not grow with what the browser holds, so the two stay close. And
// the same in the first minute after the typing's follower of the bus starts beside a browser that has
// held the tab a while with nobody listening (accessible:2, as the tray application started then):
// close to the settled browser's too.
// Each run of keys goes once the window has read the one before (it answered a ping sent after it):
// the "runs" counter says how many waits a text paid for, as the time beside it says what they cost
// (200 characters into the Qt field of the test window, 221 into Firefox beside its long tab).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>

#include "AccessibilityBus.hpp"
#include "Desktop/Accessibility/AccessibleFocus.hpp"
#include "Desktop/InputMethods/InputMethods.hpp"

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/extensions/XTest.h>

#include "FirefoxField.hpp"

namespace sorvano::test {
// No Qt test main here: the bench starts a desktop of its own.
XTestServer* qtTestServer() { return nullptr; }
}  // namespace sorvano::test

namespace {

using namespace sorvano;

test::TestDesktop* desktop = nullptr;
test::TestWindow* window = nullptr;

const std::string twoHundred = [] {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "dictation ";
    return text;
}();

/// The first `count` characters of the phrase repeated.
std::string repeated(const std::string& phrase, size_t count) {
    std::string text;
    while (characterCount(text) < count) text += phrase;
    std::string exact;
    size_t taken = 0;
    for (const auto& cluster : graphemeClusters(text))
        if (taken++ < count) exact += cluster;
    return exact;
}

const std::string cyrillic = repeated("съешь же ещё этих мягких французских булок да выпей чаю ", 200);
const std::string mixed = repeated("Straße café αΩ Привет 漢字 😀 dictation ", 3002);

/// Keeps the event loop turning until the condition holds; no sleeping in between, so the figure is
/// not rounded up to a polling interval.
bool spinUntil(const std::function<bool()>& condition, std::chrono::seconds patience = std::chrono::seconds(15)) {
    const auto limit = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::yield();
    }
    return true;
}

/// The insertion of the tray application, typing (or pasting only).
std::shared_ptr<TextInjectionService> insertion(bool paste) {
    auto keyboard = std::make_shared<X11Keyboard>(desktop->display());
    TextInjectionCollaborators collaborators;
    collaborators.keyboard = paste ? std::shared_ptr<KeyboardPosting>(std::make_shared<PasteOnlyKeyboard>(keyboard)) : keyboard;
    return TextInjectionService::create(std::make_shared<FrontmostAppDetector>(desktop->display()), collaborators);
}

void insertAndWait(benchmark::State& state, const std::string& text, bool paste) {
    const auto service = insertion(paste);
    for (auto _ : state) {
        state.PauseTiming();
        window->setText("");
        service->resetSession();
        state.ResumeTiming();
        service->inject(text);
        if (!spinUntil([&] { return window->text().text == text; })) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.PauseTiming();
        QTest::qWait(400);  // the clipboard's restore
        state.ResumeTiming();
    }
    state.counters["typed"] = service->lastUsedMethod() == InjectionMethod::cgEventTyping ? 1 : 0;
    state.counters["runs"] = static_cast<double>(typingSteps(text).size());
}

void BM_Type200Characters(benchmark::State& state) { insertAndWait(state, twoHundred, false); }
void BM_Type200CharactersBeside500OtherWindows(benchmark::State& state) {
    // Withdrawn top-level windows of another client (hidden dialogs, toolkits' leader windows), gone
    // with its connection.
    Display* other = XOpenDisplay(desktop->display().c_str());
    for (int i = 0; i < 500; ++i) XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 300, 200, 0, 0, 0);
    XSync(other, False);
    insertAndWait(state, twoHundred, false);
    XCloseDisplay(other);
}
void BM_Paste200Characters(benchmark::State& state) { insertAndWait(state, twoHundred, true); }
void BM_Type200Cyrillic(benchmark::State& state) { insertAndWait(state, cyrillic, false); }
void BM_Paste200Cyrillic(benchmark::State& state) { insertAndWait(state, cyrillic, true); }
void BM_TypeMixed3002(benchmark::State& state) { insertAndWait(state, mixed, false); }
void BM_PasteMixed3002(benchmark::State& state) { insertAndWait(state, mixed, true); }

long residentKilobytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_ResidentMemoryAcross200Insertions(benchmark::State& state) {
    test::AccessibilityBus bus(desktop->display());
    if (!bus.available()) {
        state.SkipWithError(bus.unavailableReason().c_str());
        return;
    }
    auto keyboard = std::make_shared<X11Keyboard>(desktop->display());
    TextInjectionCollaborators collaborators;
    collaborators.restoreDelay = std::chrono::milliseconds(0);
    collaborators.inputMethods = std::make_shared<InputMethods>(
        desktop->display(), EnvironmentMap{{"DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress()}});
    collaborators.keyboard = keyboard;
    const auto detector = std::make_shared<FrontmostAppDetector>(desktop->display());
    const auto typing = TextInjectionService::create(detector, collaborators);
    collaborators.keyboard = std::make_shared<PasteOnlyKeyboard>(keyboard);
    const auto pasting = TextInjectionService::create(detector, collaborators);
    for (auto _ : state) {
        long afterTwo = 0;
        for (int i = 1; i <= 200; ++i) {
            const auto& service = i % 2 == 0 ? pasting : typing;
            window->setText("");
            service->resetSession();
            service->inject("dictation");
            if (!spinUntil([&] { return window->text().text == "dictation"; })) {
                state.SkipWithError("the text did not arrive");
                return;
            }
            QTest::qWait(20);  // the clipboard's restore
            if (i == 2) afterTwo = residentKilobytes();
        }
        state.counters["rss_kB_after_2"] = static_cast<double>(afterTwo);
        state.counters["rss_kB_after_200"] = static_cast<double>(residentKilobytes());
        state.counters["rss_kB_growth_per_insertion"] = static_cast<double>(residentKilobytes() - afterTwo) / 198;
    }
}

/// Control+A, then BackSpace, into the focused window.
void emptyFocusedField() {
    Display* display = XOpenDisplay(desktop->display().c_str());
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L), a = XKeysymToKeycode(display, XK_a),
                  backSpace = XKeysymToKeycode(display, XK_BackSpace);
    for (const auto& [key, down] : std::vector<std::pair<KeyCode, bool>>{
             {control, true}, {a, true}, {a, false}, {control, false}, {backSpace, true}, {backSpace, false}})
        XTestFakeKeyEvent(display, key, down, CurrentTime);
    XCloseDisplay(display);
}

void BM_Type221IntoFirefoxBesideALongTab(benchmark::State& state) {
    const bool accessible = state.range(0) != 0;
    const bool followedLate = state.range(0) == 2;
    std::unique_ptr<test::AccessibilityBus> bus;
    std::shared_ptr<AccessibleFocus> follower;
    if (accessible) {
        bus = std::make_unique<test::AccessibilityBus>(desktop->display());
        if (!bus->available()) {
            state.SkipWithError(bus->unavailableReason().c_str());
            return;
        }
        // Following the desktop from before the browser starts, as the tray application does from login.
        if (!followedLate) follower = AccessibleFocus::shared(desktop->display());
    }
    // A field holding a text, whose title tells it apart from a window still opening.
    test::FirefoxField firefox(
        desktop->display(),
        test::FirefoxField::Options{.text = "Before", .bus = bus.get(), .longTabs = 1, .unasked = followedLate});
    if (!firefox.ready()) {
        state.SkipWithError(("Firefox did not come up: " + firefox.failure()).c_str());
        return;
    }
    const std::string text = " one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
                             "sixteen seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four "
                             "twenty-five twenty-six twenty-seven, end.";
    // The insertion's keyboard starts the follower where nothing followed the bus before.
    const auto service = insertion(false);
    const auto followed = std::chrono::steady_clock::now();
    // The first text goes after what the field holds, at once where the follower has just started.
    std::string before = "Before";
    for (auto _ : state) {
        // Emptied as the user would, the browser's window title being too short for three texts.
        state.PauseTiming();
        if (!followedLate || before.empty()) {
            emptyFocusedField();
            before.clear();
            if (!spinUntil([&] { return firefox.text().empty(); })) {
                state.SkipWithError("the field was not emptied");
                break;
            }
        }
        service->resetSession();
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        service->inject(text);
        const std::string expected = std::exchange(before, {}) + text;
        if (!spinUntil([&] { return firefox.text() == expected; }, std::chrono::seconds(120))) {
            state.SkipWithError(("the text did not arrive: \"" + firefox.text() + "\"").c_str());
            break;
        }
        // The first text's own time: with accessible:2, typed as the follower starts.
        if (!state.counters.count("first_s"))
            state.counters["first_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["typed"] = service->lastUsedMethod() == InjectionMethod::cgEventTyping ? 1 : 0;
    state.counters["characters"] = static_cast<double>(characterCount(text));
    state.counters["runs"] = static_cast<double>(typingSteps(text).size());
    // Every text was typed within the follower's first this many seconds.
    state.counters["s_since_follower_start"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - followed).count();
}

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
BENCHMARK(BM_Type200CharactersBeside500OtherWindows)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Paste200Characters)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Type200Cyrillic)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Paste200Cyrillic)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TypeMixed3002)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PasteMixed3002)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HotkeyPressToCallback)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ResidentMemoryAcross200Insertions)->Unit(benchmark::kSecond)->Iterations(1);
// Last: the browser takes the focus from the test window.
BENCHMARK(BM_Type221IntoFirefoxBesideALongTab)->ArgName("accessible")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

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
