/*
 * Tests the General settings page against a settings fixture. Each test builds a fresh fixture and
 * opens the page through GeneralPage. It then drives the controls by click, key press or a direct
 * settings change, and checks the stored settings, the login entry on disk, the log and the
 * widgets. Opening is itself under test, since showing the page reads the login entry and the
 * stored mode, and hiding then showing makes it read them again. Where a collaborator must differ,
 * the fixture's member is replaced before the page is built, because the page takes it in its
 * constructor.
 */
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "SettingsFixture.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "Views/Settings/GeneralSettingsTab.hpp"

namespace sorvano {
namespace {

// Builds the page over the fixture's settings, updater and login item and shows it at once, so
// every test starts with the page's opening already run.
struct GeneralPage {
    explicit GeneralPage(test::SettingsFixture& fixture)
        : page(fixture.settings, fixture.updater, fixture.loginItem) {
        page.resize(470, 560);
        page.show();
    }
    GeneralSettingsTab page;
};

TEST(GeneralSettingsTab, OpeningCorrectsTheStoredLoginSettingWithoutTouchingTheAutostartFolder) {
    test::SettingsFixture fixture;
    // The stored setting claims launch at login while no entry exists, which gives the opening a
    // mismatch to correct.
    fixture.settings.setLaunchAtLogin(true);
    // Taken before the page opens, so the check below can show the autostart folder was never
    // created.
    const auto folder = fixture.loginItem->entryPath().parent_path();
    GeneralPage general(fixture);
    EXPECT_FALSE(fixture.settings.launchAtLogin());
    EXPECT_FALSE(general.page.launchAtLoginToggle()->isChecked());
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the correction registers nothing";

    // An entry written while the page was closed: the next opening shows it on, again without a write.
    ASSERT_TRUE(fixture.loginItem->setEnabled(true));
    // The entry's write time is compared after reopening, which shows the page read the entry
    // without writing it again.
    const auto written = std::filesystem::last_write_time(fixture.loginItem->entryPath());
    general.page.hide();
    general.page.show();
    EXPECT_TRUE(general.page.launchAtLoginToggle()->isChecked());
    EXPECT_EQ(std::filesystem::last_write_time(fixture.loginItem->entryPath()), written);
}

TEST(GeneralSettingsTab, TheUsersSwitchRegistersAndUnregisters) {
    test::SettingsFixture fixture;
    GeneralPage general(fixture);
    QCheckBox* toggle = general.page.launchAtLoginToggle();
    // A click turns registration on and the Space key below turns it off, so both the mouse and
    // the keyboard paths are covered.
    toggle->click();
    EXPECT_TRUE(fixture.loginItem->isEnabled());
    EXPECT_TRUE(fixture.settings.launchAtLogin());
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    // Turning off leaves no entry file behind.
    EXPECT_FALSE(std::filesystem::exists(fixture.loginItem->entryPath()));
    EXPECT_FALSE(fixture.settings.launchAtLogin());
    // Someone else changing the setting (an import) registers nothing.
    fixture.settings.setLaunchAtLogin(true);
    // The switch follows a setting changed elsewhere, yet the entry stays absent: only the user's
    // own switch writes to the autostart folder.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(std::filesystem::exists(fixture.loginItem->entryPath()));
}

TEST(GeneralSettingsTab, AFailedRegistrationIsLoggedAndTheSwitchFallsBack) {
    test::SettingsFixture fixture;
    // The configuration folder is a file: the autostart folder cannot be made.
    writeFileAtomically(fixture.dir / "blocked", "x");
    // Replaced before GeneralPage is built, because the page takes the login item in its
    // constructor.
    fixture.loginItem = std::make_shared<LoginItemService>(
        EnvironmentMap{{"XDG_CONFIG_HOME", (fixture.dir / "blocked").string()}}, "/usr/bin/sorvano");
    GeneralPage general(fixture);
    // Started after the page opens and before the click, so it catches the message from the failed
    // registration.
    ScopedLogCapture log;
    general.page.launchAtLoginToggle()->click();
    EXPECT_TRUE(log.contains("[Settings] Login item update failed: ")) << log.text();
    // After the failure, the stored setting and the switch are both back to off.
    EXPECT_FALSE(fixture.settings.launchAtLogin());
    EXPECT_FALSE(general.page.launchAtLoginToggle()->isChecked());
}

// The page shows what is stored, also a mode it does not offer, and opening it changes nothing.
TEST(GeneralSettingsTab, OpeningShowsTheStoredModeAndWritesNothing) {
    test::SettingsFixture fixture;
    fixture.settings.setDictationMode(DictationMode::autoVAD);
    // Read after the mode is stored, so the snapshot holds the file exactly as the page will find
    // it.
    const auto stored = readWholeFile(fixture.configFile);
    // Created before the page, so any change signal from the opening or the reopening would be
    // counted.
    QSignalSpy changes(&fixture.settings, &SettingsManager::settingsChanged);
    GeneralPage general(fixture);
    general.page.hide();
    general.page.show();
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(readWholeFile(fixture.configFile), stored);
    EXPECT_EQ(fixture.settings.dictationMode(), DictationMode::autoVAD);
    QButtonGroup* modes = general.page.modeButtons();
    // The auto button is disabled yet checked: the page shows a stored mode that the user cannot
    // pick from it.
    EXPECT_FALSE(modes->button(int(DictationMode::autoVAD))->isEnabled());
    EXPECT_TRUE(modes->button(int(DictationMode::autoVAD))->isChecked());
    EXPECT_EQ(general.page.modeCaption()->text().toStdString(), "Coming soon. Auto (VAD) currently falls back to Push to Talk.");
}

TEST(GeneralSettingsTab, EachModeHasItsCaption) {
    test::SettingsFixture fixture;
    GeneralPage general(fixture);
    QButtonGroup* modes = general.page.modeButtons();
    // Each mode with the exact caption the page must show for it.
    const std::pair<DictationMode, const char*> captions[] = {
        {DictationMode::toggle, "Press the hotkey to start, press again to stop."},
        {DictationMode::pushToTalk, "Hold the hotkey to record, release to stop."},
        {DictationMode::autoVAD, "Coming soon. Auto (VAD) currently falls back to Push to Talk."},
    };
    for (const auto& [mode, caption] : captions) {
        // The setting is changed from outside the page; the caption and the checked button must
        // both follow it.
        fixture.settings.setDictationMode(mode);
        EXPECT_EQ(general.page.modeCaption()->text().toStdString(), caption);
        EXPECT_TRUE(modes->button(int(mode))->isChecked());
    }
    // A click on the toggle mode sets the dictation mode and also the hotkey mode.
    QTest::mouseClick(modes->button(int(DictationMode::toggle)), Qt::LeftButton);
    EXPECT_EQ(fixture.settings.dictationMode(), DictationMode::toggle);
    EXPECT_EQ(fixture.settings.hotkeyMode(), HotkeyMode::toggle);
    QTest::mouseClick(general.page.positionButtons()->button(int(OverlayPosition::bottom)), Qt::LeftButton);
    EXPECT_EQ(fixture.settings.overlayPosition(), OverlayPosition::bottom);
}

TEST(GeneralSettingsTab, CheckForUpdatesWaitsUntilTheCheckerCanCheck) {
    // With the fixture built from false, the check button starts disabled while the
    // automatic-updates toggle stays usable.
    test::SettingsFixture fixture(false);
    GeneralPage general(fixture);
    QPushButton* check = general.page.checkForUpdatesButton();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(general.page.automaticUpdatesToggle()->isEnabled());
    fixture.updateController->setCanCheck(true);
    // Runs pending events so the button can follow the controller's new state. The ASSERT stops
    // the test rather than click a button that is still disabled.
    QApplication::processEvents();
    ASSERT_TRUE(check->isEnabled());
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(fixture.updateController->checks(), 1);
    // The toggle writes straight to the updater's automatic-check setting.
    general.page.automaticUpdatesToggle()->click();
    EXPECT_FALSE(fixture.updater.automaticallyChecksForUpdates());
}

}  // namespace
}  // namespace sorvano
