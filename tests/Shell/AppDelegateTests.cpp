#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>

#include "EventLoop.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Observability/ObservabilityService.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Shared/Files.hpp"
#include "TestSupport.hpp"
#include "app/Diagnostics/CrashReporterBridge.hpp"
#include "app/Shell/AppDelegate.hpp"
#include "app/Shell/TerminationSignals.hpp"
#include "Services/UpdaterManager.hpp"

namespace sorvano {
namespace {

class AppDelegateTest : public ::testing::Test {
protected:
    EnvironmentMap environment(const std::filesystem::path& dataHome) const {
        return {{"HOME", (dir / "home").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", dataHome.string()}};
    }
    test::TempDir dir;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
};

TEST_F(AppDelegateTest, LaunchOpensTheStoreAndTerminationAppliesRetention) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    EXPECT_EQ(delegate.observabilityStore(), nullptr) << "nothing is opened before launch";
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.observabilityStore(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "data/Sorvano/observability.sqlite3"));
    EXPECT_EQ(test::fileMode(dir / "data/Sorvano"), 0700u);
    ASSERT_NE(delegate.observabilityService(), nullptr);
    ASSERT_NE(delegate.crashReporterBridge(), nullptr);
    delegate.applicationWillTerminate();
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

TEST_F(AppDelegateTest, PanelHistoryThenSettingsUsesOneControlWindow) {
    AppDelegate delegate(defaults, environment(dir / "data"));
    EXPECT_EQ(delegate.controlPaneWindowController(), nullptr);
    auto press = [&](const QString& text) {
        std::unique_ptr<QWidget> panel(delegate.makeMenuBarPanel());
        for (auto* button : panel->findChildren<QPushButton*>()) {
            if (button->text() == text) button->click();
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
