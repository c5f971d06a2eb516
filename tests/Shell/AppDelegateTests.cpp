#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QSignalSpy>
#include <sstream>

#include "Coordinator/AppCoordinator.hpp"
#include "Coordinator/AppState.hpp"
#include "EventLoop.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "InChildProcess.hpp"
#include "Observability/ObservabilityService.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "Shared/TimeFormat.hpp"
#include "TestSupport.hpp"
#include "app/Diagnostics/CrashReporterBridge.hpp"
#include "app/Shell/AppDelegate.hpp"
#include "app/Shell/AppVersion.hpp"
#include "app/Shell/MenuBarExtra.hpp"
#include "Views/ClampedLabel.hpp"
#include "Views/Settings/SettingsServices.hpp"
#include "app/Shell/TerminationSignals.hpp"
#include "Services/UpdaterManager.hpp"

namespace sorvano {
namespace {

class AppDelegateTest : public ::testing::Test {
protected:
    EnvironmentMap environment(const std::filesystem::path& dataHome) const {
        // The setup window's download goes to a closed port on this machine, never to the hub.
        return {{"HOME", (dir / "home").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", dataHome.string()},
                {"HF_ENDPOINT", "http://127.0.0.1:9"}};
    }
    test::TempDir dir;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
};

TEST_F(AppDelegateTest, LaunchOpensTheStoreAndStartsTheCoordinatorAndTerminationEndsBoth) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    EXPECT_EQ(delegate.observabilityStore(), nullptr) << "nothing is opened before launch";
    EXPECT_EQ(delegate.coordinator(), nullptr);
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.observabilityStore(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "data/Sorvano/observability.sqlite3"));
    EXPECT_EQ(test::fileMode(dir / "data/Sorvano"), 0700u);
    ASSERT_NE(delegate.observabilityService(), nullptr);
    ASSERT_NE(delegate.crashReporterBridge(), nullptr);
    ASSERT_NE(delegate.coordinator(), nullptr);
    EXPECT_TRUE(delegate.coordinator()->hasStarted());
    EXPECT_EQ(delegate.coordinator()->appState().get(), &delegate.appState())
        << "the coordinator writes the state the views show";
    delegate.applicationWillTerminate();
    EXPECT_FALSE(delegate.coordinator()->hasStarted()) << "shut down before the stores are flushed";
    delegate.applicationWillTerminate();  // a second end (signal after quit) does nothing more
}

TEST_F(AppDelegateTest, EntryAddedJustBeforeTheEndIsOnDiskAfterIt) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    delegate.applicationDidFinishLaunching();
    delegate.historyStore().add("the last words before logout", 1.5, std::nullopt, std::nullopt, TextFormattingMode::raw);
    const auto file = dir / "data/Sorvano/history.json";
    EXPECT_FALSE(std::filesystem::exists(file)) << "saves are debounced";
    delegate.applicationWillTerminate();
    EXPECT_NE(readWholeFile(file).value_or("").find("the last words before logout"), std::string::npos);
}

TEST_F(AppDelegateTest, UnopenableStoreLeavesEventsInMemory) {
    writeFileAtomically(dir / "a-file", "not a folder");
    AppDelegate delegate(defaults, environment(dir / "a-file/data"));
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(delegate.observabilityStore(), nullptr);
    ASSERT_NE(delegate.observabilityService(), nullptr);
    ASSERT_NE(delegate.crashReporterBridge(), nullptr);
    ASSERT_NE(delegate.coordinator(), nullptr);
    EXPECT_TRUE(delegate.coordinator()->hasStarted());
    delegate.applicationWillTerminate();
}

// The reports the settings' diagnostics page writes name this build, as `sorvano --version` does.
TEST_F(AppDelegateTest, DiagnosticReportsCarryTheApplicationsVersion) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    delegate.applicationDidFinishLaunching();
    const auto options = delegate.settingsServices().diagnostics();
    ASSERT_TRUE(options.deviceContext);
    const DeviceContext context = options.deviceContext();
    EXPECT_EQ(context.appVersion, AppVersion::version());
    EXPECT_EQ(context.buildNumber, AppVersion::buildNumber());
    EXPECT_NE(context.appVersion, "unknown");
    delegate.applicationWillTerminate();
}

TEST_F(AppDelegateTest, WindowsAndOtherUsersShareOneStorePerKey) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    auto dictionary = sharedStore<CustomVocabularyStore>(*defaults, AppDelegate::kVocabularyKey);
    auto profiles = sharedStore<AppProfileManager>(*defaults, AppDelegate::kProfilesKey);
    EXPECT_EQ(delegate.vocabularyStore(), dictionary);
    EXPECT_EQ(delegate.profileManager(), profiles);
    // What one side adds the other sees at once, without reloading.
    dictionary->upsertCorrection("sorvanno", "Sorvano", false);
    EXPECT_EQ(delegate.vocabularyStore()->snapshot().entries.size(), 1u);
}

// A settings window opened before launch edits the dictionary the coordinator's post-processor reads
// afterwards: an entry added there changes the very next dictation, without a reload.
TEST_F(AppDelegateTest, DictionaryEntryFromTheSettingsSideReachesTheCoordinatorAtOnce) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    const auto settingsSide = delegate.vocabularyStore();
    const auto settingsProfiles = delegate.profileManager();
    delegate.applicationDidFinishLaunching();
    AppCoordinator& coordinator = *delegate.coordinator();
    EXPECT_EQ(coordinator.vocabularyStore(), settingsSide);
    EXPECT_EQ(coordinator.appProfileManager(), settingsProfiles);
    EXPECT_EQ(delegate.vocabularyStore(), settingsSide);

    settingsSide->upsertCorrection("sorvanno", "Sorvano", false);
    QSignalSpy finished(&coordinator, &AppCoordinator::finalResultFinished);
    TranscriptionResult result;
    result.text = "sorvanno takes notes";
    coordinator.handleFinalResult(result);
    ASSERT_TRUE(test::processEventsUntil([&] { return !finished.isEmpty(); }));
    const auto entries = delegate.historyStore().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries.front().text.find("Sorvano takes notes"), std::string::npos) << entries.front().text;
    delegate.applicationWillTerminate();
}

// A sound-settings program of our own records that it was started. The desktop looks for it on PATH,
// read as it opens the settings: the test runs in a child process whose PATH starts with the folder it
// is written to, a folder of this test's.
TEST_F(AppDelegateTest, MicrophoneSettingsActionReachesThePermissionManagerOnlyAfterLaunch) {
    if (!test::inChildProcessWith({{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}})) return;
    const std::string path = std::getenv("PATH");
    const std::filesystem::path bin = path.substr(0, path.find(':'));
    std::filesystem::create_directory(bin);
    const auto opened = bin / "opened";
    writeFileAtomically(bin / "gnome-control-center", "#!/bin/sh\necho \"$@\" > '" + opened.string() + "'\n");
    std::filesystem::permissions(bin / "gnome-control-center", std::filesystem::perms::owner_all);

    AppDelegate delegate(defaults, environment(dir / "data"));
    delegate.openMicrophoneSettings();
    delegate.applicationDidFinishLaunching();
    // Nothing was started before launch: the first start is the one below.
    EXPECT_FALSE(std::filesystem::exists(opened));
    delegate.openMicrophoneSettings();
    EXPECT_TRUE(test::processEventsUntil([&] { return readWholeFile(opened).value_or("") == "sound\n"; }));
    delegate.applicationWillTerminate();
}

TEST_F(AppDelegateTest, PanelHistoryThenSettingsUsesOneControlWindow) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    EXPECT_EQ(delegate.controlPaneWindowController(), nullptr);
    auto press = [&](const QString& text) {
        std::unique_ptr<QWidget> panel(delegate.makeMenuBarPanel());
        for (auto* button : panel->findChildren<QAbstractButton*>()) {
            if (button->accessibleName() == text) button->click();
        }
    };
    press("History");
    auto* controller = delegate.controlPaneWindowController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->selection().tab(), ControlPaneTab::history);
    press("Settings");
    EXPECT_EQ(delegate.controlPaneWindowController(), controller);
    EXPECT_EQ(controller->windowsBuilt(), 1);
    EXPECT_EQ(controller->selection().tab(), ControlPaneTab::settings);

    QSignalSpy quit(&delegate, &AppDelegate::quitRequested);
    press("Quit Sorvano");
    EXPECT_EQ(quit.count(), 1);
}

// The panel has the keyboard while it is open, and a dictation's text goes to whoever has it: a
// recording that starts meanwhile closes the panel, whatever else is on the screen then. A state that
// records nothing leaves it open.
TEST_F(AppDelegateTest, ThePanelStepsAsideForARecording) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    MenuBarExtra tray([&delegate] { return delegate.makeMenuBarPanel(); });
    delegate.stepAsideForRecordings(&tray.menu());
    for (const auto& [state, closes] : {std::pair{PipelineState::capturing, true},
                                        std::pair{PipelineState::speechDetected, true},
                                        std::pair{PipelineState::transcribing, false}}) {
        SCOPED_TRACE(std::string(describe(state)));
        delegate.appState().setPipelineState(PipelineState::idle);
        tray.showPanel(MenuBarExtra::PanelPlace::atCursor);
        const QPointer<QWidget> panel = tray.panel();
        ASSERT_TRUE(test::processEventsUntil([&] { return panel && panel->isVisible(); }));
        delegate.appState().setPipelineState(state);
        EXPECT_EQ(!panel || !panel->isVisible(), closes);
        tray.hidePanel();
        ASSERT_TRUE(test::processEventsUntil([&] { return !panel; })) << "closed panels are let go";

        // The tray's own menu, which the program hands over.
        delegate.appState().setPipelineState(PipelineState::idle);
        tray.menu().popup(QPoint(100, 100));
        ASSERT_TRUE(test::processEventsUntil([&] { return tray.menu().isVisible(); }));
        delegate.appState().setPipelineState(state);
        EXPECT_EQ(!tray.menu().isVisible(), closes);
        tray.menu().close();
    }
}

// Settings and history that cannot be saved are told on the panel's message line, with the reason, and
// stay there when the dictation road clears its own message.
TEST_F(AppDelegateTest, SavesThatFailAreShownOnThePanel) {
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    auto store = std::make_shared<QSettingsUserDefaults>(disk / "config" / "Sorvano.conf");
    store->set("sorvano.selectedLanguage", std::string("de"));
    AppDelegate delegate(store, environment(disk / "data"));
    delegate.applicationDidFinishLaunching();
    std::unique_ptr<QWidget> panel(delegate.makeMenuBarPanel());
    auto line = [&] {
        for (auto* label : panel->findChildren<QLabel*>())
            if (label->objectName() == "error" && label->isVisibleTo(panel.get())) return label->text().toStdString();
        return std::string();
    };
    EXPECT_EQ(delegate.appState().storageErrorMessage(), std::nullopt);
    // Full rather than read-only: the event store keeps its database open, so no remount is possible.
    disk.fill();
    auto shownStartsWith = [&](const std::string& prefix) {
        return test::processEventsUntil([&] {
            const auto shown = delegate.appState().storageErrorMessage();
            return shown && shown->rfind(prefix, 0) == 0;
        });
    };

    delegate.historyStore().add("words that stay in memory", 1, std::nullopt, std::nullopt, TextFormattingMode::raw);
    EXPECT_TRUE(delegate.historyStore().flushPendingSave());
    ASSERT_TRUE(shownStartsWith("History could not be saved: "));
    EXPECT_NE(line().find("History could not be saved: "), std::string::npos) << line();
    EXPECT_NE(line().find("No space left on device"), std::string::npos) << line();
    // The panel draws the whole line, however long (its path breaks anywhere), and the screen reader
    // reads it.
    panel->show();
    ASSERT_TRUE(test::processEventsUntil([&] { return panel->isVisible() && panel->width() > 0; }));
    auto* error = panel->findChild<ClampedLabel*>(QStringLiteral("error"));
    ASSERT_NE(error, nullptr);
    const auto withoutSpaces = [](QString text) { return text.remove(QLatin1Char(' ')).toStdString(); };
    EXPECT_EQ(withoutSpaces(error->visibleLines(error->width()).join(QString())),
              withoutSpaces(QString::fromStdString(line())));
    EXPECT_FALSE(error->isClamped());
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(error);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), line());

    delegate.settingsManager().setLaunchAtLogin(true);
    ASSERT_TRUE(shownStartsWith("Settings could not be saved: "));
    const std::string shown = *delegate.appState().storageErrorMessage();
    EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
    EXPECT_EQ(line().rfind(shown, 0), 0u) << line();
    delegate.appState().setErrorMessage("Recording failed");
    EXPECT_EQ(line(), shown + "\nRecording failed") << "both stay in view";
    delegate.appState().setErrorMessage(std::nullopt);  // as a finished pipeline set-up does
    EXPECT_EQ(line(), shown);
    delegate.applicationWillTerminate();
}

// Ending while the disk is full loses what the history could not write: the log says so at the end,
// how many entries were added and deleted, from when, and why, never their words. At quit as when the
// display is gone under the application.
TEST_F(AppDelegateTest, HistoryTheEndCannotWriteIsLoggedWithoutItsWords) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "display gone");
        test::ScratchFilesystem disk;
        if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
        AppDelegate delegate(defaults, environment(disk / "data"));
        delegate.applicationDidFinishLaunching();
        auto& history = delegate.historyStore();
        history.add("saved before the disk filled", 1, std::nullopt, std::nullopt, TextFormattingMode::raw);
        ASSERT_EQ(history.flushPendingSave(), std::nullopt);
        disk.fill();
        history.deleteEntry(history.entries().front().id);
        const std::string words[] = {"marmalade at nine", "quince by the door"};
        for (const auto& text : words) history.add(text, 1, std::nullopt, std::nullopt, TextFormattingMode::raw);
        const auto lost = history.entries();
        ASSERT_EQ(lost.size(), 2u);

        ScopedLogCapture log;
        if (quit)
            delegate.applicationWillTerminate();
        else
            delegate.applicationLostDisplay();
        const std::string lines = log.text();
        std::string line;
        for (std::istringstream in(lines); std::getline(in, line);)
            if (line.find("2 new entries") != std::string::npos) break;
        EXPECT_NE(line.find("2 new entries"), std::string::npos) << lines;
        EXPECT_NE(line.find("1 deletion"), std::string::npos) << line;
        EXPECT_NE(line.find(iso8601(lost.back().timestamp)), std::string::npos) << line;
        EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
        for (const char* word : {"marmalade", "quince"}) EXPECT_EQ(lines.find(word), std::string::npos) << lines;
    }
}

// A settings file or history that is a named pipe is not read: the application starts on defaults at
// once, says so on the panel, and leaves both pipes as they are.
TEST_F(AppDelegateTest, PipesForSettingsAndHistoryAreToldAndLeftAlone) {
    std::filesystem::create_directories(dir / "config/Sorvano");
    std::filesystem::create_directories(dir / "data/Sorvano");
    ASSERT_EQ(::mkfifo((dir / "config/Sorvano/Sorvano.conf").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "data/Sorvano/history.json").c_str(), 0600), 0);
    auto store = std::make_shared<QSettingsUserDefaults>(dir / "config/Sorvano/Sorvano.conf");
    AppDelegate delegate(store, environment(dir / "data"));
    delegate.applicationDidFinishLaunching();
    const auto shown = delegate.appState().storageErrorMessage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("Settings could not be read: ", 0), 0u) << *shown;
    EXPECT_NE(shown->find("named pipe"), std::string::npos) << *shown;
    ASSERT_TRUE(delegate.historyStore().loadFailure());
    delegate.applicationWillTerminate();
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "config/Sorvano/Sorvano.conf"));
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "data/Sorvano/history.json"));
}

TEST(TerminationSignals, TermAndIntArriveAsEventsAndTheProcessLives) {
    TerminationSignals signals_;
    QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
    for (int number : {SIGTERM, SIGINT}) {
        ASSERT_EQ(::raise(number), 0);
        ASSERT_TRUE(test::processEventsUntil([&] { return !spy.isEmpty(); }));
        EXPECT_EQ(spy.takeFirst().at(0).toInt(), number);
    }
}

}  // namespace
}  // namespace sorvano
