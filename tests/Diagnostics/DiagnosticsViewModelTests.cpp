/*
 * Tests DiagnosticsViewModel, which loads error rows, per-operation performance summaries and
 * breadcrumbs from an observability store when built and on refresh, reports each outcome in
 * statusMessage, and tells a change handler which properties it published. Each fixture test
 * builds a model over StoreFixture with the fixture's manual clock, a draft folder inside the
 * temporary directory and a test tracker, then checks the order of change notifications, that
 * failed actions keep the lists and set a prefixed message, and the exported report and issue
 * draft files. The remaining tests cover the default draft folder, the tracker URL setting and the
 * text forms of the settings snapshot.
 */
#include "app/Diagnostics/DiagnosticsViewModel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <limits>

#include "IssueURL.hpp"
#include "Observability/Redaction.hpp"
#include "Shared/Files.hpp"
#include "StoreFixture.hpp"
#include "app/Diagnostics/DiagnosticsSettingsSnapshot.hpp"

namespace sorvano {
namespace {

using Property = DiagnosticsViewModel::Property;
using test::StoreFixture;

class DiagnosticsViewModelTest : public ::testing::Test {
protected:
    // The model gets a pointer to the fixture's clock, so refresh times are the manual clock's
    // values and the model must not outlive the fixture.
    DiagnosticsViewModel::Options options() {
        DiagnosticsViewModel::Options o;
        o.clock = &fixture.clock;
        o.issueDraftDirectory = fixture.dir() / "run" / "Sorvano";
        o.issueTrackerURL = "https://tracker.test/o/r/issues/new";
        return o;
    }
    // Construction loads the lists at once; tests read them without calling refresh first.
    DiagnosticsViewModel makeModel() { return DiagnosticsViewModel(fixture.store, options()); }

    StoreFixture fixture;
};

TEST_F(DiagnosticsViewModelTest, WithoutAStoreEveryActionSaysSo) {
    // Even without a store, the model takes its refresh time from the clock, here 500.
    ManualClock clock(500);
    DiagnosticsViewModel::Options o;
    o.clock = &clock;
    DiagnosticsViewModel model(nullptr, o);
    EXPECT_TRUE(model.errors().empty());
    EXPECT_TRUE(model.performance().empty());
    EXPECT_TRUE(model.breadcrumbs().empty());
    EXPECT_EQ(model.statusMessage(), "Diagnostics store unavailable");
    EXPECT_EQ(model.lastRefreshedAt(), 500.0);

    std::vector<Property> changes;
    model.setChangeHandler([&](Property p) { changes.push_back(p); });
    // Each action must publish only the status message, once, and must not touch the file system.
    for (auto action : std::vector<std::function<void()>>{
             [&] { model.clearAllData(); }, [&] { model.exportReport(fixture.dir() / "x.json", {}); },
             [&] { EXPECT_FALSE(model.prepareIssueDraft({})); }}) {
        changes.clear();
        model.setChangeHandler([&](Property p) { changes.push_back(p); });
        action();
        EXPECT_EQ(model.statusMessage(), "Diagnostics store unavailable");
        EXPECT_EQ(changes, std::vector<Property>{Property::statusMessage});
    }
    EXPECT_FALSE(fs::exists(fixture.dir() / "x.json"));
}

TEST_F(DiagnosticsViewModelTest, P95IndexByGroupSize) {
    // For n spans with durations 1..n ms the p95 is the value at round((n - 1) * 0.95).
    struct Case {
        int n;
        double p95;
    };
    std::vector<Case> cases;
    // For n up to 11 the index rounds to n - 1, the largest value; for example n = 11 gives 10 *
    // 0.95 = 9.5, which rounds to 10.
    for (int n = 1; n <= 11; ++n) cases.push_back({n, double(n)});  // up to 11: the largest (11 gives 9.5 -> 10)
    cases.push_back({12, 11});  // 10.45 -> 10, the second largest
    cases.push_back({20, 19});  // 18.05 -> index 18
    cases.push_back({21, 20});  // 19 -> index 19
    cases.push_back({100, 95});  // 94.05 -> index 94
    for (const auto& c : cases) {
        // Inserted largest first, so the values are really sorted before the index is taken.
        for (int i = 0; i < c.n; ++i) {
            // Values run from n down to 1, so the group holds durations 1 to n.
            int value = c.n - i;
            // The name encodes n, so each case forms its own group and groups never mix.
            fixture.insert(ObservabilityEventType::span, StoreFixture::span("op" + std::to_string(1000 + c.n), value));
        }
    }
    auto model = makeModel();
    ASSERT_EQ(model.performance().size(), cases.size());
    for (const auto& c : cases) {
        std::string name = "op" + std::to_string(1000 + c.n);
        auto row = std::find_if(model.performance().begin(), model.performance().end(),
                                [&](const PerformanceSummary& r) { return r.operationName == name; });
        ASSERT_NE(row, model.performance().end()) << name;
        EXPECT_EQ(row->count, c.n) << name;
        EXPECT_DOUBLE_EQ(row->p95Ms, c.p95) << name;
        // Durations 1 to n average (n + 1) / 2, for example 2.5 when n is 4.
        EXPECT_DOUBLE_EQ(row->averageMs, (c.n + 1) / 2.0) << name;
        // The summary's id is the operation name itself.
        EXPECT_EQ(row->id, name);
    }
}

TEST_F(DiagnosticsViewModelTest, SummariesOfErrorsSpansAndBreadcrumbs) {
    fixture.insert(ObservabilityEventType::span, StoreFixture::span("postProcessing", 4));
    fixture.insert(ObservabilityEventType::span, StoreFixture::span("asr.batchTranscribe", 12.5));
    fixture.insert(ObservabilityEventType::span, StoreFixture::span("pipeline.totalTranscription", 2));
    fixture.insert(ObservabilityEventType::span, StoreFixture::span("postProcessing", 8));
    // A span row missing its other fields is not a span and adds no group.
    fixture.insert(ObservabilityEventType::span, nlohmann::json{{"operationName", "broken"}});
    std::string older = fixture.insert(ObservabilityEventType::error, StoreFixture::error("a", "first", {StoreFixture::crumb("x")}));
    ErrorEvent fatal = StoreFixture::error("b", "second", {StoreFixture::crumb("y"), StoreFixture::crumb("z")});
    fatal.isFatal = true;
    std::string newer = fixture.insert(ObservabilityEventType::error, fatal);
    for (int i = 0; i < 150; ++i) fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("b" + std::to_string(i)));

    auto model = makeModel();
    // Errors newest first, with the stored row's id and timestamp.
    ASSERT_EQ(model.errors().size(), 2u);
    EXPECT_EQ(model.errors()[0].id, newer);
    EXPECT_EQ(model.errors()[0].code, "b");
    EXPECT_EQ(model.errors()[0].domain, "CaptureError");
    EXPECT_EQ(model.errors()[0].message, "second");
    EXPECT_TRUE(model.errors()[0].isFatal);
    EXPECT_EQ(model.errors()[0].breadcrumbCount, 2);
    EXPECT_EQ(model.errors()[1].id, older);
    // Each error row takes its id and timestamp from the stored row.
    EXPECT_FALSE(model.errors()[1].timestamp.empty());
    // One row per operation, sorted by name.
    ASSERT_EQ(model.performance().size(), 3u);
    // Fields are id, name, count, average and p95; one span gives 12.5 for both.
    EXPECT_EQ(model.performance()[0], (PerformanceSummary{"asr.batchTranscribe", "asr.batchTranscribe", 1, 12.5, 12.5}));
    EXPECT_EQ(model.performance()[1].operationName, "pipeline.totalTranscription");
    // Durations 4 and 8 average 6, and the p95 index round(1 * 0.95) = 1 picks 8.
    EXPECT_EQ(model.performance()[2], (PerformanceSummary{"postProcessing", "postProcessing", 2, 6, 8}));
    // The newest 100 stored breadcrumbs, oldest of them first; each row gets a fresh id.
    ASSERT_EQ(model.breadcrumbs().size(), 100u);
    // Unlike the bundle, the view shows the kept breadcrumbs oldest first: b50 to b149.
    EXPECT_EQ(model.breadcrumbs().front().message, "b50");
    EXPECT_EQ(model.breadcrumbs().back().message, "b149");
    EXPECT_EQ(model.breadcrumbs().front().category, "pipeline");
    EXPECT_EQ(model.breadcrumbs().front().level, "info");
    std::string firstId = model.breadcrumbs().front().id;
    model.refresh();
    // Breadcrumb ids are made anew on each load, so they cannot identify a row across refreshes.
    EXPECT_NE(model.breadcrumbs().front().id, firstId);
    // A successful refresh clears the status message.
    EXPECT_EQ(model.statusMessage(), "");
}

TEST_F(DiagnosticsViewModelTest, BreadcrumbsFallBackToThoseCarriedByErrors) {
    auto crumbs = [](const std::string& prefix, int n) {
        std::vector<Breadcrumb> list;
        for (int i = 0; i < n; ++i) list.push_back(StoreFixture::crumb(prefix + std::to_string(i)));
        return list;
    };
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("old", "m", crumbs("old", 70)));
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("new", "m", crumbs("new", 70)));
    auto model = makeModel();
    ASSERT_EQ(model.breadcrumbs().size(), 100u);
    // 140 carried breadcrumbs, newest error first, keep their last 100, so new0 to new39 are
    // dropped.
    EXPECT_EQ(model.breadcrumbs().front().message, "new40");
    EXPECT_EQ(model.breadcrumbs().back().message, "old69");
}

TEST_F(DiagnosticsViewModelTest, RefreshPublishesInOrderAndAFailedRefreshKeepsTheLists) {
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("a", "m"));
    auto model = makeModel();
    std::vector<Property> changes;
    model.setChangeHandler([&](Property p) { changes.push_back(p); });
    fixture.clock.setNow(2'000'000'000);
    model.refresh();
    // A successful refresh publishes the three lists, then the status, then the time.
    EXPECT_EQ(changes, (std::vector<Property>{Property::errors, Property::performance, Property::breadcrumbs,
                                              Property::statusMessage, Property::lastRefreshedAt}));
    EXPECT_EQ(model.lastRefreshedAt(), 2'000'000'000.0);

    // With the table gone, the next refresh fails inside the store.
    fixture.executeSQL("DROP TABLE events;");
    fixture.clock.setNow(2'000'000'100);
    changes.clear();
    model.refresh();
    EXPECT_EQ(model.statusMessage().rfind("Failed to load diagnostics: ", 0), 0u) << model.statusMessage();
    EXPECT_NE(model.statusMessage().find("no such table: events"), std::string::npos);
    // The failed refresh keeps the previously loaded error.
    EXPECT_EQ(model.errors().size(), 1u);
    EXPECT_EQ(model.lastRefreshedAt(), 2'000'000'100.0);
    // Only the status and the refresh time are published after a failure; the time still moves on.
    EXPECT_EQ(changes, (std::vector<Property>{Property::statusMessage, Property::lastRefreshedAt}));
}

TEST_F(DiagnosticsViewModelTest, ClearAllDataEmptiesTheStoreOrReportsWhyNot) {
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("a", "m"));
    auto model = makeModel();
    ASSERT_EQ(model.errors().size(), 1u);

    // The trigger makes every delete abort with its own message.
    fixture.executeSQL("CREATE TRIGGER keep BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'deletion refused'); END;");
    model.clearAllData();
    // The store's message follows the fixed prefix.
    EXPECT_EQ(model.statusMessage(), "Failed to clear diagnostics: SQLite execution failed: deletion refused");
    EXPECT_EQ(model.errors().size(), 1u);

    fixture.executeSQL("DROP TRIGGER keep;");
    model.clearAllData();
    // Once the delete succeeds, the lists are emptied along with the store.
    EXPECT_TRUE(model.errors().empty());
    EXPECT_EQ(model.statusMessage(), "");
    EXPECT_TRUE(fixture.store->query(std::nullopt, 10).empty());
}

TEST_F(DiagnosticsViewModelTest, ExportReportSaysWhereWithTheHomeFolderHidden) {
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("a", "m"));
    auto model = makeModel();
    double refreshedAt = *model.lastRefreshedAt();
    // The second error is stored after the model loaded, so only a fresh read sees it.
    fixture.clock.advance(60);
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("b", "m"));

    std::string home = Redaction::currentHomeFolder();
    ASSERT_FALSE(home.empty());
    fs::path file = fixture.dir() / "report.json";
    model.exportReport(file, {{"k", "v"}});
    // The status shows the written path with the home folder replaced.
    EXPECT_EQ(model.statusMessage(), "Diagnostic report exported to " + Redaction::sanitize(file.string()));
    auto written = nlohmann::json::parse(*readWholeFile(file)).get<DiagnosticBundle>();
    // Export reads the store itself and so includes the newer error.
    EXPECT_EQ(written.errors.size(), 2u);
    // The options name no context provider, so the version falls back to "unknown".
    EXPECT_EQ(written.appVersion, "unknown");
    // The lists and the refresh time stay as they were.
    EXPECT_EQ(model.errors().size(), 1u);
    EXPECT_EQ(model.lastRefreshedAt(), refreshedAt);

    // A path under the home folder is shown with "~".
    EXPECT_EQ(DiagnosticBundleExporter::sanitizePath(home + "/Desktop/r.json"), "~/Desktop/r.json");

    // A missing parent folder makes the export fail with the prefixed message.
    model.exportReport(fixture.dir() / "no" / "such" / "folder.json", {});
    EXPECT_EQ(model.statusMessage().rfind("Failed to export report: ", 0), 0u) << model.statusMessage();
}

TEST_F(DiagnosticsViewModelTest, IssueDraftIsPrivateUniqueAndMatchesItsFile) {
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("engineNotRunning", "m"));
    auto model = makeModel();
    DiagnosticsSettingsSnapshot settings;
    // Only one setting is changed; the other eighteen keep their defaults.
    settings.selectedModelId = "parakeet";

    auto draft = model.prepareIssueDraft(settings.entries());
    ASSERT_TRUE(draft) << model.statusMessage();
    fs::path folder = fixture.dir() / "run" / "Sorvano";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("sorvano-diagnostics-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    // The draft file is private to its owner, and the folder created for it is owner-only too.
    EXPECT_EQ(sorvano::test::fileMode(files[0]), 0600u);
    EXPECT_EQ(sorvano::test::fileMode(folder), 0700u);
    EXPECT_EQ(model.statusMessage(), "Prepared report at " + Redaction::sanitize(files[0].string()));

    // The JSON handed back is exactly the file's text.
    EXPECT_EQ(draft->bundleJSON, *readWholeFile(files[0]));
    auto bundle = nlohmann::json::parse(draft->bundleJSON).get<DiagnosticBundle>();
    EXPECT_EQ(bundle.settings.at("selectedModelId"), "parakeet");
    EXPECT_EQ(bundle.settings.size(), 19u);
    auto items = test::queryItems(draft->issueURL);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(draft->issueURL.rfind("https://tracker.test/o/r/issues/new?title=", 0), 0u);
    // The body names the top error and the sanitized path of the file just written.
    EXPECT_NE(items[1].second.find("- Top Error: CaptureError.engineNotRunning\n"), std::string::npos);
    EXPECT_NE(items[1].second.find("- Local Bundle Path: " + Redaction::sanitize(files[0].string()) + "\n"),
              std::string::npos);

    // A second draft within the same second gets its own file.
    ASSERT_TRUE(model.prepareIssueDraft({}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(DiagnosticsViewModelTest, IssueDraftFailures) {
    {
        auto o = options();
        // An unusable tracker URL fails the draft with a fixed message.
        o.issueTrackerURL = "not a url";
        DiagnosticsViewModel model(fixture.store, o);
        EXPECT_FALSE(model.prepareIssueDraft({}));
        EXPECT_EQ(model.statusMessage(), "Failed to build GitHub issue URL");
    }
    {
        auto o = options();
        writeFileAtomically(fixture.dir() / "plain-file", "x");
        // The draft folder would have to sit under a regular file, so it cannot be created.
        o.issueDraftDirectory = fixture.dir() / "plain-file" / "drafts";
        DiagnosticsViewModel model(fixture.store, o);
        EXPECT_FALSE(model.prepareIssueDraft({}));
        EXPECT_EQ(model.statusMessage().rfind("Failed to prepare report: ", 0), 0u) << model.statusMessage();
    }
}

TEST(DiagnosticsSettingsTest, DraftFolderAndTrackerSetting) {
    test::TempDir dir;
    fs::create_directories(dir / "run");
    // Saved reports last: never the runtime folder, which the session's end empties.
    EXPECT_EQ(defaultIssueDraftDirectory(EnvironmentMap{{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"HOME", "/home/u"}}),
              fs::path("/home/u/.local/share/Sorvano/IssueDrafts"));
    EXPECT_EQ(defaultIssueDraftDirectory(EnvironmentMap{{"XDG_RUNTIME_DIR", (dir / "gone").string()}, {"HOME", "/home/u"}}),
              fs::path("/home/u/.local/share/Sorvano/IssueDrafts"));
    // XDG_DATA_HOME, when set, takes the place of HOME's data folder.
    EXPECT_EQ(defaultIssueDraftDirectory(EnvironmentMap{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}),
              fs::path("/data/Sorvano/IssueDrafts"));

    // An unset key and an empty string both fall back to the default tracker URL.
    InMemoryUserDefaults defaults;
    EXPECT_EQ(issueTrackerURL(defaults), kDefaultIssueTrackerURL);
    defaults.set(kIssueTrackerURLKey, std::string());
    EXPECT_EQ(issueTrackerURL(defaults), kDefaultIssueTrackerURL);
    defaults.set(kIssueTrackerURLKey, std::string("https://tracker.test/issues/new"));
    EXPECT_EQ(issueTrackerURL(defaults), "https://tracker.test/issues/new");
}

TEST(DiagnosticsSettingsTest, SnapshotHasNineteenEntriesInTheirTextForms) {
    DiagnosticsSettingsSnapshot snapshot;
    snapshot.launchAtLogin = true;
    snapshot.telemetryEnabled = false;
    snapshot.dictationMode = DiagnosticsSettingsSnapshot::DictationMode::autoVAD;
    snapshot.hotkeyMode = DiagnosticsSettingsSnapshot::HotkeyMode::toggle;
    snapshot.selectedModelId = "parakeet-tdt";
    snapshot.selectedLanguage = "de";
    snapshot.vadSensitivity = 0.675;
    snapshot.streamingChunkSize = 5120;
    snapshot.streamingChunkDurationMs = 320;
    snapshot.streamingLeftContextMs = 2000;
    snapshot.streamingRightLookaheadMs = 0;
    snapshot.streamingMaxUpdateHz = 20;
    // Booleans read "true" or "false", enums use their case names, and vadSensitivity is rounded
    // to two decimals, so 0.675 reads "0.68".
    SettingsSnapshot entries = snapshot.entries();
    EXPECT_EQ(entries, (SettingsSnapshot{
                           {"launchAtLogin", "true"},
                           {"soundEffectsEnabled", "true"},
                           {"postProcessingEnabled", "true"},
                           {"aiFormattingEnabled", "false"},
                           {"voiceCommandsEnabled", "true"},
                           {"streamingEnabled", "false"},
                           {"debugLoggingEnabled", "false"},
                           {"telemetryEnabled", "false"},
                           {"dictationMode", "autoVAD"},
                           {"hotkeyMode", "toggle"},
                           {"selectedModelId", "parakeet-tdt"},
                           {"selectedLanguage", "de"},
                           {"vadSensitivity", "0.68"},
                           {"streamingChunkSize", "5120"},
                           {"streamingChunkDurationMs", "320"},
                           {"streamingLeftContextMs", "2000"},
                           {"streamingRightLookaheadMs", "0"},
                           {"streamingMaxUpdateHz", "20"},
                           {"selectedAudioDeviceUID", ""},
                       }));
    // The decimal point does not follow the process locale.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_EQ(snapshot.entries().at("vadSensitivity"), "0.68");
        // The locale is reset so later tests run under the C locale.
        std::setlocale(LC_NUMERIC, "C");
    }
}

TEST(DiagnosticsSettingsTest, SensitivityOutsideTheSliderIsWrittenInFull) {
    struct Case {
        double value;
        std::string text;
    };
    const double largest = std::numeric_limits<double>::max();
    // Values outside the slider's range are still written in fixed notation with two decimals;
    // infinity reads "inf".
    for (const Case& c : {Case{1e20, "100000000000000000000.00"}, Case{-2.5, "-2.50"},
                          Case{std::numeric_limits<double>::infinity(), "inf"}}) {
        SCOPED_TRACE(c.text);
        DiagnosticsSettingsSnapshot snapshot;
        snapshot.vadSensitivity = c.value;
        EXPECT_EQ(snapshot.entries().at("vadSensitivity"), c.text);
    }
    DiagnosticsSettingsSnapshot snapshot;
    snapshot.vadSensitivity = largest;
    std::string text = snapshot.entries().at("vadSensitivity");
    // The largest double has 309 integer digits, plus ".00" gives 312 characters.
    EXPECT_EQ(text.size(), 312u);
    EXPECT_EQ(text.substr(0, 6), "179769");
    EXPECT_EQ(text.substr(text.size() - 3), ".00");
}

}  // namespace
}  // namespace sorvano
