// The Diagnostics page without a store, with an empty store and with a store holding errors (one of
// them fatal), spans of three operations and a few breadcrumbs.

#include "Gallery.hpp"
#include "Observability/ObservabilityRecords.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/Settings/DiagnosticsSettingsTab.hpp"

namespace sorvano::gallery {
namespace {

// Moves the clock forward one step before each insert, so consecutive events get distinct clock
// times. The envelope timestamp is fixed, one value for errors and another for everything else, so
// the page renders identically on every run.
void insert(ObservabilityStore& store, ManualClock& clock, ObservabilityEventType type, const nlohmann::json& payload) {
    clock.advance(1);
    ObservabilityEnvelope envelope(type, DeviceContext::current("1.0", "1"));
    envelope.timestamp = type == ObservabilityEventType::error ? "2026-12-13T09:39:30Z" : "2026-12-13T09:38:02Z";
    store.insert(type, envelope, payload);
}

void seed(ObservabilityStore& store, ManualClock& clock) {
    using Category = Breadcrumb::Category;
    using Level = Breadcrumb::Level;
    // Five spans over three operations: two asr.batchTranscribe, one postProcessing and two
    // pipeline.totalTranscription. The performance table therefore shows counts of 2, 1 and 2.
    const std::pair<const char*, double> spans[] = {{"asr.batchTranscribe", 182.4}, {"asr.batchTranscribe", 240.9},
                                                    {"postProcessing", 12.0},       {"pipeline.totalTranscription", 231.5},
                                                    {"pipeline.totalTranscription", 298.2}};
    for (const auto& [name, ms] : spans)
        insert(store, clock, ObservabilityEventType::span,
               SpanEvent{"11111111-2222-4333-8444-555555555555", std::nullopt, name, "2026-12-13T09:38:02.000Z",
                         "2026-12-13T09:38:02.182Z", ms, SpanStatus::ok, {}});
    const Breadcrumb crumbs[] = {
        {"2026-12-13T09:37:55Z", Category::ui, Level::info, "Recording started", std::nullopt},
        {"2026-12-13T09:37:58Z", Category::pipeline, Level::info, "Final result ready", std::nullopt},
        {"2026-12-13T09:38:40Z", Category::audio, Level::warning, "Input device changed", std::nullopt},
        {"2026-12-13T09:39:12Z", Category::model, Level::error, "Formatter timed out after 2000 ms", std::nullopt},
    };
    // The four breadcrumbs cover one category each and span the info, warning and error levels.
    for (const auto& crumb : crumbs) insert(store, clock, ObservabilityEventType::breadcrumb, crumb);
    // The non-fatal error carries the warning breadcrumb, and the fatal one (its flag is true)
    // carries the first two. Their breadcrumb counts are therefore 1 and 2.
    insert(store, clock, ObservabilityEventType::error,
           ErrorEvent{"CaptureError", "deviceUnavailable", "The default input device disappeared.", std::string(),
                      false, {crumbs[2]}, {}});
    insert(store, clock, ObservabilityEventType::error,
           ErrorEvent{"OnnxRuntimeError", "inferenceFailed", "Decoder output shape did not match.", std::string(),
                      true, {crumbs[0], crumbs[1]}, {}});
}

std::unique_ptr<QWidget> page(SceneContext& context, bool withStore, bool seeded) {
    auto& services = settingsServices(context);
    std::shared_ptr<ObservabilityStore> store;
    // Without a store, the tab receives a null pointer, which is the no-store scene. Otherwise the
    // database file lives in the scene's own folder, and seeding is optional.
    if (withStore) {
        store = std::make_shared<ObservabilityStore>(
            std::filesystem::path(services.folder.path().toStdString()) / "observability.sqlite3", services.clock);
        if (seeded) seed(*store, services.clock);
        // The scene context holds the store so it outlives this function for as long as the
        // rendered tab needs it.
        context.keepAlive.push_back(store);
    }
    DiagnosticsViewModel::Options options;
    options.clock = &services.clock;
    options.issueDraftDirectory = std::filesystem::path(services.folder.path().toStdString()) / "drafts";
    auto tab = std::make_unique<DiagnosticsSettingsTab>(store, services.settings, options, services.fileChooser,
                                                        services.urlOpener);
    // The seeded page gets a taller height of 980 so the filled sections fit in the capture.
    tab->resize(kSettingsPageWidth, seeded ? 980 : kSettingsPageHeight);
    return tab;
}

}  // namespace

GALLERY_SCENE("settings-diagnostics-nostore", [](SceneContext& c) { return page(c, false, false); }, settleLayouts);
GALLERY_SCENE("settings-diagnostics-empty", [](SceneContext& c) { return page(c, true, false); }, settleLayouts);
GALLERY_SCENE("settings-diagnostics-seeded", [](SceneContext& c) { return page(c, true, true); }, settleLayouts);

}  // namespace sorvano::gallery
