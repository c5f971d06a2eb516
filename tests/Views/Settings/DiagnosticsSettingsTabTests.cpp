/*
 * Tests the diagnostics settings page against an observability store on disk, a settings fixture,
 * and fake file-chooser and URL-opener objects that record what they are given. The fixture builds
 * the page with or without a store, seeds one span, one breadcrumb and two errors, and reads back
 * what each titled card shows. The tests press the export, report, refresh and clear buttons and
 * check the status line, clipboard, written files and opened URLs. They also check the settings
 * snapshot and the telemetry toggle. The view model is made on first show, so tests that read it
 * show the page first.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <cstdlib>

#include "Observability/ObservabilityRecords.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "InChildProcess.hpp"
#include "SettingsFixture.hpp"
#include "Views/Settings/SettingsPageFactory.hpp"
#include "Shared/Files.hpp"
#include "Views/Settings/DiagnosticsSettingsTab.hpp"

namespace sorvano {
namespace {

using test::shownTexts;

// Fixture shared by the page tests. f supplies the temporary folder, settings and fakes, and store
// is a fresh database file inside that folder for each test.
class DiagnosticsPage : public ::testing::Test {
protected:
    // Builds and shows a page, and showing it is what creates the view model. Passing withStore
    // false hands the page a null store to reach the unavailable path. The options put drafts in
    // the test folder and give a tracker address, so reporting opens a URL instead of only saving
    // a draft.
    std::unique_ptr<DiagnosticsSettingsTab> makePage(bool withStore = true) {
        DiagnosticsViewModel::Options options;
        options.issueDraftDirectory = f.dir / "drafts";
        options.issueTrackerURL = "https://tracker.test/sorvano/issues/new";
        auto page = std::make_unique<DiagnosticsSettingsTab>(withStore ? store : nullptr, f.settings, options,
                                                             f.fileChooser, f.urlOpener);
        // A fixed size lays the cards out with real geometry, which the selection test needs when
        // it drags across a label's width.
        page->resize(470, 560);
        page->show();
        return page;
    }
    // Wraps each payload in an envelope of the same event type for the current device context, so
    // the stored row and its envelope always agree on the type.
    void insert(ObservabilityEventType type, const nlohmann::json& payload) {
        store->insert(type, ObservabilityEnvelope(type, DeviceContext::current("1.0", "1")), payload);
    }
    // Seeds four events in order: a 12 ms span, a breadcrumb, a non-fatal error with no
    // breadcrumbs, and a fatal error carrying that breadcrumb. The fatal error goes in last, so it
    // is the newest.
    void seed() {
        insert(ObservabilityEventType::span,
               SpanEvent{"11111111-2222-4333-8444-555555555555", std::nullopt, "postProcessing",
                         "2026-03-01T09:15:42.000Z", "2026-03-01T09:15:42.012Z", 12.0, SpanStatus::ok, {}});
        const Breadcrumb crumb{"2026-03-01T09:15:40Z", Breadcrumb::Category::pipeline, Breadcrumb::Level::info,
                               "Final result ready", std::nullopt};
        insert(ObservabilityEventType::breadcrumb, crumb);
        insert(ObservabilityEventType::error,
               ErrorEvent{"CaptureError", "deviceUnavailable", "The input disappeared.", std::nullopt, false, {}, {}});
        insert(ObservabilityEventType::error,
               ErrorEvent{"OnnxRuntimeError", "inferenceFailed", "Shape mismatch.", std::nullopt, true, {crumb}, {}});
    }
    // Returns the shown texts of the card with this title, with the title text first.
    static QStringList cardTexts(DiagnosticsSettingsTab& page, const char* title) {
        return shownTexts(page.card(title));
    }
    // True when a card shows exactly its title and one placeholder line, meaning it listed
    // nothing.
    static bool emptyLine(DiagnosticsSettingsTab& page, const char* title, const char* text) {
        return cardTexts(page, title) == QStringList({title, text});
    }

    // f is declared before store, so the folder already exists when the store's path is built from
    // it.
    test::SettingsPageFixture f;
    std::shared_ptr<ObservabilityStore> store =
        std::make_shared<ObservabilityStore>(f.dir / "Sorvano" / "observability.sqlite3");
};

// A null store must still give a working page: every card shows its placeholder, the status line
// says why, and the refresh time is shown.
TEST_F(DiagnosticsPage, WithoutAStoreTheListsAreEmptyAndTheStatusSaysSo) {
    auto page = makePage(false);
    EXPECT_TRUE(emptyLine(*page, "Recent Errors", "No captured errors yet"));
    EXPECT_TRUE(emptyLine(*page, "Performance", "No span metrics yet"));
    EXPECT_TRUE(emptyLine(*page, "Recent Breadcrumbs", "No breadcrumb history available"));
    EXPECT_EQ(page->statusLine()->text(), "Diagnostics store unavailable");
    EXPECT_FALSE(page->statusLine()->isHidden());
    EXPECT_TRUE(page->lastRefreshedLine()->text().startsWith("Last refreshed: "));
    EXPECT_FALSE(page->lastRefreshedLine()->isHidden());
    // Reporting without a store puts nothing on the clipboard and opens nothing.
    QGuiApplication::clipboard()->setText("before");
    page->reportButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    EXPECT_TRUE(f.urlOpener.opened.empty());
}

// An existing but empty store still gets a view model. The status line stays hidden because
// nothing failed, unlike the no-store case.
TEST_F(DiagnosticsPage, AnEmptyStoreShowsTheEmptyLinesAndNoStatus) {
    auto page = makePage();
    ASSERT_NE(page->viewModel(), nullptr);
    EXPECT_TRUE(emptyLine(*page, "Recent Errors", "No captured errors yet"));
    EXPECT_TRUE(emptyLine(*page, "Performance", "No span metrics yet"));
    EXPECT_TRUE(emptyLine(*page, "Recent Breadcrumbs", "No breadcrumb history available"));
    EXPECT_TRUE(page->statusLine()->isHidden());
    EXPECT_FALSE(page->lastRefreshedLine()->isHidden());
}

// Built without show, so the view model is still null. Seeding between construction and show
// proves that the first load happens at show time and sees the events inserted after construction.
TEST_F(DiagnosticsPage, TheViewModelIsMadeWhenThePageIsFirstShown) {
    DiagnosticsViewModel::Options options;
    DiagnosticsSettingsTab page(store, f.settings, options, f.fileChooser, f.urlOpener);
    EXPECT_EQ(page.viewModel(), nullptr);
    seed();
    page.show();
    ASSERT_NE(page.viewModel(), nullptr);
    EXPECT_EQ(page.viewModel()->errors().size(), 2u);
}

TEST_F(DiagnosticsPage, SeededStoreShowsErrorsTimingsAndBreadcrumbs) {
    seed();
    auto page = makePage();
    QList<QWidget*> errors;
    // findChildren also returns hidden widgets, so only error rows shown under the page are
    // counted.
    for (QWidget* error : page->card("Recent Errors")->findChildren<QWidget*>("error"))
        if (test::shownUnder(error, page.get())) errors << error;
    ASSERT_EQ(errors.size(), 2);
    // Newest first: the fatal one has the badge, the other has none and no breadcrumbs.
    EXPECT_NE(errors[0]->findChild<QWidget*>("fatal"), nullptr);
    EXPECT_TRUE(shownTexts(errors[0]).contains("OnnxRuntimeError.inferenceFailed"));
    EXPECT_TRUE(shownTexts(errors[0]).contains("breadcrumbs: 1"));
    EXPECT_EQ(errors[1]->findChild<QWidget*>("fatal"), nullptr);
    EXPECT_TRUE(shownTexts(errors[1]).contains("breadcrumbs: 0"));
    EXPECT_TRUE(shownTexts(errors[1]).contains("The input disappeared."));
    // The single 12 ms span gives n=1, and both average and p95 come out as 12.0 ms, because one
    // sample is its own average and its own 95th percentile.
    EXPECT_EQ(cardTexts(*page, "Performance"),
              QStringList({"Performance", "postProcessing", "n=1", "avg 12.0 ms", "p95 12.0 ms"}));
    EXPECT_EQ(cardTexts(*page, "Recent Breadcrumbs"),
              QStringList({"Recent Breadcrumbs", "2026-03-01T09:15:40Z", "[pipeline/info]", "Final result ready"}));
}

// Each listed text must be selectable by dragging across the middle of its label, from the left
// edge to the right edge.
TEST_F(DiagnosticsPage, ListTextCanBeSelectedWithTheMouse) {
    seed();
    auto page = makePage();
    for (const char* shown : {"OnnxRuntimeError.inferenceFailed", "Shape mismatch.", "Final result ready"}) {
        QLabel* line = nullptr;
        // Keeps the last matching label that is shown, because the same text can also sit in
        // hidden widgets.
        for (QLabel* label : page->findChildren<QLabel*>())
            if (label->text() == shown && test::shownUnder(label, page.get())) line = label;
        ASSERT_NE(line, nullptr) << shown;
        const QPoint start(0, line->height() / 2);
        const QPoint end(line->width() - 1, line->height() / 2);
        // A pointer reaches the line before it can press on it.
        QEnterEvent enter(start, line->mapTo(page.get(), start), line->mapToGlobal(start));
        QCoreApplication::sendEvent(line, &enter);
        QTest::mousePress(line, Qt::LeftButton, {}, start);
        QTest::mouseMove(line, end);
        QTest::mouseRelease(line, Qt::LeftButton, {}, end);
        EXPECT_EQ(line->selectedText(), shown);
    }
}

// The snapshot maps setting keys to strings: a double with two decimals (0.5 gives "0.50"), an
// unset device as an empty string, and booleans as "true" or "false". The keys in the absent list
// are left out of it.
TEST_F(DiagnosticsPage, SnapshotHoldsTheNineteenSettings) {
    f.settings.setVadSensitivity(0.5);
    auto snapshot = DiagnosticsSettingsTab::settingsSnapshot(f.settings);
    EXPECT_EQ(snapshot.size(), 19u);
    EXPECT_EQ(snapshot.at("vadSensitivity"), "0.50");
    EXPECT_EQ(snapshot.at("selectedAudioDeviceUID"), "");
    EXPECT_EQ(snapshot.at("telemetryEnabled"), "true");
    EXPECT_EQ(snapshot.at("dictationMode"), "pushToTalk");
    for (const char* absent : {"overlayPosition", "correctionAutoLearnThreshold", "susurraUpdateIntervalMs"})
        EXPECT_EQ(snapshot.count(absent), 0u) << absent;
    // A fresh snapshot picks up later changes, and the toggle mode then appears under the
    // hotkeyMode key.
    f.settings.setSelectedAudioDeviceUID(std::string("alsa_input.usb-mic"));
    f.settings.setDictationMode(DictationMode::toggle);
    snapshot = DiagnosticsSettingsTab::settingsSnapshot(f.settings);
    EXPECT_EQ(snapshot.at("selectedAudioDeviceUID"), "alsa_input.usb-mic");
    EXPECT_EQ(snapshot.at("hotkeyMode"), "toggle");
}

// The page writes the home folder, which it reads from HOME as it writes, as "~": the test runs in a
// child process whose HOME is this test's folder.
TEST_F(DiagnosticsPage, ExportNamesTheFileWithTheHomeFolderAsTildeUntilTheNextRefresh) {
    // The body runs only where this returns true; going by the comment above, that is the child
    // process whose HOME is the test folder.
    if (!test::inChildProcessWith({{"HOME", f.dir.path().string()}})) return;
    const fs::path home = std::getenv("HOME");
    seed();
    auto page = makePage();
    // With no answer queued, the chooser cancels, so nothing is written and the status stays
    // hidden. The suggested name is still recorded: the prefix, a group of eight digits, a group
    // of six digits, then .json.
    page->exportButton()->click();  // cancelled
    EXPECT_TRUE(page->statusLine()->isHidden());
    const QRegularExpression name("^sorvano-diagnostics-\\d{8}-\\d{6}\\.json$");
    EXPECT_TRUE(name.match(f.fileChooser.asked().back().suggestedName).hasMatch())
        << f.fileChooser.asked().back().suggestedName.toStdString();

    // Queues an answer inside HOME, so the status line can shorten it to ~/report.json.
    f.fileChooser.answer(QString::fromStdString((home / "report.json").string()));
    page->exportButton()->click();
    EXPECT_EQ(page->statusLine()->text(), "Diagnostic report exported to ~/report.json");
    // value_or("null") makes a missing file parse as JSON null, so the test fails at the settings
    // lookup below rather than inside parse.
    const auto bundle = nlohmann::json::parse(readWholeFile(home / "report.json").value_or("null"));
    // The exported bundle carries the same 19-entry settings snapshot.
    EXPECT_EQ(bundle.at("settings").size(), 19u);
    // A cancelled chooser leaves the line alone; Refresh clears it.
    page->exportButton()->click();
    EXPECT_EQ(page->statusLine()->text(), "Diagnostic report exported to ~/report.json");
    page->refreshButton()->click();
    EXPECT_TRUE(page->statusLine()->isHidden());
}

// Reporting copies the bundle JSON to the clipboard and opens the tracker address with a query
// string appended.
TEST_F(DiagnosticsPage, ReportPutsTheBundleOnTheClipboardAndOpensTheTracker) {
    seed();
    auto page = makePage();
    page->reportButton()->click();
    ASSERT_EQ(f.urlOpener.opened.size(), 1u);
    EXPECT_TRUE(f.urlOpener.opened[0].toString().startsWith("https://tracker.test/sorvano/issues/new?"));
    // With a tracker configured, the button names the tracker; the next test checks the draft-only
    // text.
    EXPECT_EQ(page->reportButton()->text().toStdString(), "Report Issue on GitHub");
    const auto bundle = nlohmann::json::parse(QGuiApplication::clipboard()->text().toStdString());
    // The settings are left unchanged, so the default sensitivity shows up in the bundle as
    // "0.50".
    EXPECT_EQ(bundle.at("settings").at("vadSensitivity"), "0.50");
    EXPECT_TRUE(page->statusLine()->text().startsWith("Prepared report at "));
}

// Without a tracker address there is nowhere to send a report to: it is saved, and its folder shown.
TEST_F(DiagnosticsPage, WithoutATrackerTheReportIsSavedAndItsFolderShown) {
    seed();
    DiagnosticsViewModel::Options options;
    options.issueDraftDirectory = f.dir / "drafts";
    // These options have no tracker address, only a drafts folder.
    DiagnosticsSettingsTab page(store, f.settings, options, f.fileChooser, f.urlOpener);
    page.show();
    EXPECT_EQ(page.reportButton()->text().toStdString(), "Save Issue Report") << "the button names what it does";
    page.reportButton()->click();
    ASSERT_EQ(f.urlOpener.opened.size(), 1u);
    // The opener gets the drafts folder as a local-file URL, not the draft file itself.
    EXPECT_EQ(f.urlOpener.opened[0], QUrl::fromLocalFile(QString::fromStdString((f.dir / "drafts").string())));
    // Exactly one draft file is written for one report.
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(f.dir / "drafts"), std::filesystem::directory_iterator()), 1);
    EXPECT_TRUE(page.statusLine()->text().startsWith("Saved report at ")) << page.statusLine()->text().toStdString();
    EXPECT_TRUE(page.statusLine()->text().endsWith("; no issue tracker is configured"));
}

TEST_F(DiagnosticsPage, ClearAsksFirstAndCancelKeepsEverything) {
    seed();
    auto page = makePage();
    // Each answer clicks Clear, finds the confirmation box, presses the button with the given
    // text, then checks that the box is gone.
    auto answer = [&](const char* button) {
        page->clearButton()->click();
        QMessageBox* box = page->clearConfirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Clear Diagnostics?");
        EXPECT_EQ(box->informativeText(), "This deletes all locally stored observability events.");
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) b->click();
        // The box is removed through deferred deletion, so posted DeferredDelete events must be
        // delivered before clearConfirmation can read null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(page->clearConfirmation(), nullptr);
    };
    answer("Cancel");
    // Cancel keeps all four seeded events in the store and both errors in the view model.
    EXPECT_EQ(store->query(std::nullopt, 100).size(), 4u);
    EXPECT_EQ(page->viewModel()->errors().size(), 2u);
    // Confirming empties the store, and the cards fall back to their placeholders with no status
    // message.
    answer("Clear");
    EXPECT_TRUE(store->query(std::nullopt, 100).empty());
    EXPECT_TRUE(emptyLine(*page, "Recent Errors", "No captured errors yet"));
    EXPECT_TRUE(emptyLine(*page, "Performance", "No span metrics yet"));
    EXPECT_TRUE(emptyLine(*page, "Recent Breadcrumbs", "No breadcrumb history available"));
    EXPECT_TRUE(page->statusLine()->isHidden());
}

// The toggle writes through settings to the config file under sorvano.telemetryEnabled, and a
// change made through settings moves the toggle back.
TEST_F(DiagnosticsPage, PrivacyToggleIsStored) {
    auto page = makePage();
    EXPECT_TRUE(page->telemetryToggle()->isChecked());
    page->telemetryToggle()->click();
    EXPECT_FALSE(f.settings.telemetryEnabled());
    EXPECT_EQ(QSettingsUserDefaults(f.configFile).boolValue("sorvano.telemetryEnabled"), false);
    f.settings.setTelemetryEnabled(true);
    EXPECT_TRUE(page->telemetryToggle()->isChecked());
}

// Builds the page through the settings page factory, so the tracker address has to come from the
// stored kIssueTrackerURLKey setting and not from hand-made options.
TEST(DiagnosticsPageInTheWindow, ReportsGoToTheTrackerTheSettingsName) {
    test::SettingsFixture f;
    f.defaults->set(kIssueTrackerURLKey, std::string("https://tracker.example.org/sorvano/issues/new"));
    SettingsServices services = f.services();
    auto store = std::make_shared<ObservabilityStore>(f.dir / "Sorvano" / "observability.sqlite3");
    services.observabilityStore = store;
    services.diagnosticsOptions.issueDraftDirectory = f.dir / "drafts";
    std::unique_ptr<QWidget> page(makeSettingsPage(SettingsSection::diagnostics, services));
    page->show();
    // The factory returns a plain QWidget; for the diagnostics section it is the diagnostics tab,
    // which this cast relies on.
    static_cast<DiagnosticsSettingsTab*>(page.get())->reportButton()->click();
    ASSERT_EQ(f.urlOpener.opened.size(), 1u);
    EXPECT_EQ(f.urlOpener.opened[0].host(), "tracker.example.org");
}

}  // namespace
}  // namespace sorvano
