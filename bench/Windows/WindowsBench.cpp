// Goals: the history browser over 5000 entries shown within 150 ms; one search pass over them within
// 16 ms; the tray panel shown within 50 ms of the request; the settings view shown within 150 ms and
// a section switch within 50 ms. Each case counts to the first laid-out, painted frame.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>

#include "Coordinator/AppState.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Services/ManualUpdateController.hpp"
#include "Services/UpdaterManager.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/FileChooser.hpp"
#include "Views/MenuBarView.hpp"
#include "Views/Settings/SettingsView.hpp"
#include "Views/TranscriptionHistoryView.hpp"

namespace {
using namespace sorvano;

/// A history of 5000 dictations in a private folder, as a long-time user has it.
struct FullHistory {
    // Declared before store so that the folder exists when store is built from its path; the
    // folder is removed when the fixture is destroyed.
    QTemporaryDir folder;
    TranscriptionHistoryStore store{std::filesystem::path(folder.path().toStdString()), 5000};
    FullHistory() {
        const char* apps[] = {"Firefox", "Thunderbird", "Terminal", "Slack"};
        // With i % 4, entry 6 gets "org.example.app2" and "Terminal". Every entry contains
        // "meeting notes" in lower case.
        for (int i = 0; i < 5000; ++i) {
            store.add("Dictation number " + std::to_string(i) + " about the quarterly plan and the meeting notes",
                      2.5, std::string("org.example.app") + std::to_string(i % 4), std::string(apps[i % 4]),
                      TextFormattingMode::clean);
        }
        // Delivers the events posted while the entries were added, before any timing starts.
        QCoreApplication::processEvents();
    }
};

// The window is shown without appearing on screen. The pending layout request is sent before
// rendering, so the timed frame is laid out and painted into an offscreen image that DoNotOptimize
// keeps.
void firstFrame(QWidget& window, QSize size) {
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.resize(size);
    window.show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QImage frame(window.size(), QImage::Format_ARGB32_Premultiplied);
    window.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
}

void HistoryBrowserWith5000Entries(benchmark::State& bench) {
    FullHistory history;
    ScriptedFileChooser files;
    for (auto _ : bench) {
        // The view is built inside the loop, so each iteration times its construction together
        // with its first frame.
        TranscriptionHistoryView view(history.store, files);
        firstFrame(view, {980, 640});
    }
}
BENCHMARK(HistoryBrowserWith5000Entries)->Unit(benchmark::kMillisecond);

void SearchPassOver5000Entries(benchmark::State& bench) {
    FullHistory history;
    for (auto _ : bench) {
        // Searches the store directly, with no view, using different capitals from the stored
        // text.
        auto found = history.store.search("Meeting Notes");
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(SearchPassOver5000Entries)->Unit(benchmark::kMillisecond);

void TrayPanelShown(benchmark::State& bench) {
    AppState appState;
    // Settings read from in-memory defaults and an empty environment.
    SettingsManager settings(std::make_shared<InMemoryUserDefaults>(), EnvironmentMap{});
    // The updater's factory always returns a ManualUpdateController.
    UpdaterManager updater([](UpdaterDelegate&) { return std::make_unique<ManualUpdateController>(); });
    // Gives the panel a last transcription to lay out and paint.
    appState.setLastTranscription("Let's meet on Thursday to go over the draft.");
    for (auto _ : bench) {
        MenuBarView panel(appState, settings, updater, MenuBarActions{});
        firstFrame(panel, panel.sizeHint());
    }
}
BENCHMARK(TrayPanelShown)->Unit(benchmark::kMillisecond);

void SettingsViewShown(benchmark::State& bench) {
    gallery::SettingsSceneServices services;
    for (auto _ : bench) {
        SettingsView view(services.windowServices());
        firstFrame(view, {650, 560});
    }
}
BENCHMARK(SettingsViewShown)->Unit(benchmark::kMillisecond);

void SettingsSectionSwitch(benchmark::State& bench) {
    gallery::SettingsSceneServices services;
    // The view and its first frame are made before the loop, so only the section switches are
    // timed.
    SettingsView view(services.windowServices());
    firstFrame(view, {650, 560});
    bool onHotkey = false;
    for (auto _ : bench) {
        // Alternates between hotkey and general, so every select changes the section.
        onHotkey = !onHotkey;
        view.select(onHotkey ? SettingsSection::hotkey : SettingsSection::general);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
        view.render(&frame);
        benchmark::DoNotOptimize(frame.constBits());
        // Deferred deletions are delivered inside the timed iteration, so objects that a switch
        // posts for deletion are freed each round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(SettingsSectionSwitch)->Unit(benchmark::kMillisecond);

}  // namespace
