// Time from building a settings page to its first laid-out frame (goal: under 150 ms each): the
// Formatting page with 500 dictionary entries, and the Diagnostics page over a store holding 100
// errors, 500 spans and 100 breadcrumbs. Dictionary re-read: the list drawn again from the store
// after a change, with 500 entries (goal: under 50 ms).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>

#include "SettingsSceneServices.hpp"
#include "Observability/ObservabilityRecords.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "Shared/UserDefaults.hpp"
#include "Views/FileChooser.hpp"
#include "Views/Settings/DiagnosticsSettingsTab.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"
#include "Views/Settings/PersonalDictionarySection.hpp"
#include "Views/UrlOpener.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace {
using namespace sorvano;

using IdleModels = gallery::StillModelService;

// All entries go into defaults under the store's default key.
std::shared_ptr<CustomVocabularyStore> dictionaryOf(InMemoryUserDefaults& defaults, int entries) {
    auto store = std::make_shared<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    std::vector<PersonalDictionaryEntry> all;
    for (int i = 0; i < entries; ++i) {
        PersonalDictionaryEntry entry;
        // The id is UUID-shaped: 100000000000 + i fills the last group with 12 digits, so i = 7
        // gives "00000000-0000-4000-8000-100000000007".
        entry.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        entry.original = "term number " + std::to_string(i);
        entry.replacement = "Term Number " + std::to_string(i);
        // The categories cycle through the first three enum values: 0, 1, 2, 0, …
        entry.category = PersonalDictionaryCategory(i % 3);
        all.push_back(entry);
    }
    // The 500 entries go into the store with a single snapshot write rather than one upsert each.
    store->setSnapshot(CustomVocabularySnapshot(all));
    return store;
}

/// Shows the page off screen and paints its first frame, as opening it would.
void firstFrame(QWidget& page) {
    // This lets show() run its normal path without opening a visible window.
    page.setAttribute(Qt::WA_DontShowOnScreen);
    // A fixed size makes every run lay out the same geometry.
    page.resize(470, 560);
    page.show();
    // Pending layout requests are handled before rendering, so the frame shows the laid-out page
    // and the layout cost is counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Rendering into an image forces a full paint of every child widget.
    QImage frame(page.size(), QImage::Format_ARGB32_Premultiplied);
    page.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
}

// The settings, models, file chooser and store are built once. Each iteration constructs a fresh
// page, draws its first frame and destroys it when the scope ends.
void FormattingPageWith500Entries(benchmark::State& bench) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    SettingsManager settings(defaults, {});
    IdleModels models;
    ScriptedFileChooser files;
    auto store = dictionaryOf(*defaults, 500);
    for (auto _ : bench) {
        FormattingSettingsTab page(settings, models, store, nullptr, files);
        firstFrame(page);
    }
}
BENCHMARK(FormattingPageWith500Entries)->Unit(benchmark::kMillisecond);

void DictionaryRereadWith500Entries(benchmark::State& bench) {
    InMemoryUserDefaults defaults;
    ScriptedFileChooser files;
    auto store = dictionaryOf(defaults, 500);
    // The section is built and painted before the loop, so only the re-reads are timed.
    PersonalDictionarySection section(store, files);
    firstFrame(section);
    for (auto _ : bench) {
        section.refreshDictionarySection();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Deletions queued by the refresh run inside the same iteration, so their cost is counted
        // and nothing is left for the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(DictionaryRereadWith500Entries)->Unit(benchmark::kMillisecond);

void DiagnosticsPageWithFullLists(benchmark::State& bench) {
    // The temporary folder holds the SQLite file and the drafts, and it is removed when the
    // function returns.
    QTemporaryDir folder;
    auto store = std::make_shared<ObservabilityStore>(folder.filePath("observability.sqlite3").toStdString());
    const DeviceContext device = DeviceContext::current("1.0", "1");
    // Every event gets an envelope of its own type, built with the same device context.
    auto insert = [&](ObservabilityEventType type, const nlohmann::json& payload) {
        store->insert(type, ObservabilityEnvelope(type, device), payload);
    };
    const Breadcrumb crumb{"2026-12-13T09:38:02Z", Breadcrumb::Category::pipeline, Breadcrumb::Level::info,
                           "Final result ready", std::nullopt};
    for (int i = 0; i < 100; ++i) insert(ObservabilityEventType::breadcrumb, crumb);
    // The spans use 20 operation names in turn, with durations of 10 + i % 37, which run from 10
    // to 46.
    for (int i = 0; i < 500; ++i)
        insert(ObservabilityEventType::span,
               SpanEvent{"11111111-2222-4333-8444-555555555555", std::nullopt, "operation." + std::to_string(i % 20),
                         "2026-12-13T09:38:02.000Z", "2026-12-13T09:38:02.120Z", 10.0 + i % 37, SpanStatus::ok, {}});
    // One error in ten (i = 0, 10, …, 90) has its flag set, and every error carries two
    // breadcrumbs.
    for (int i = 0; i < 100; ++i)
        insert(ObservabilityEventType::error, ErrorEvent{"CaptureError", "deviceUnavailable",
                                                         "The input device disappeared.", std::nullopt, i % 10 == 0,
                                                         {crumb, crumb}, {}});
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    SettingsManager settings(defaults, {});
    ScriptedFileChooser files;
    RecordingUrlOpener urls;
    DiagnosticsViewModel::Options options;
    options.issueDraftDirectory = folder.filePath("drafts").toStdString();
    for (auto _ : bench) {
        // Each iteration builds a new page over the same full store, so each page reads all the
        // records again.
        DiagnosticsSettingsTab page(store, settings, options, files, urls);
        firstFrame(page);
    }
}
BENCHMARK(DiagnosticsPageWithFullLists)->Unit(benchmark::kMillisecond);

}  // namespace
