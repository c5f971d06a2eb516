/*
 * Tests for the settings sections and the settings window. Each section has a raw value, a label
 * and an icon, and these come in sidebar order. The view builds one page per choice and destroys
 * the page it replaces. The window controller returns to General whenever a new window opens, and
 * a half-filled personal dictionary row survives page switches but not a closed window. The last
 * test renders the sidebar and checks its size and gradient in both appearances.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "../ViewProbes.hpp"
#include "SettingsFixture.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/PersonalDictionarySection.hpp"
#include "Views/Settings/SettingsPageFactory.hpp"
#include "Views/Settings/SettingsView.hpp"
#include "Views/Settings/SettingsWindow.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;
using test::colourDistance;

TEST(SettingsSection, RawValuesLabelsAndIconsInSidebarOrder) {
    struct Row {
        SettingsSection section;
        const char* raw;
        const char* label;
        const char* icon;
    };
    // One row per section in the order the sidebar lists them, so row index i must match
    // allSettingsSections()[i].
    const Row rows[] = {
        {SettingsSection::general, "general", "General", "emblem-system-symbolic"},
        {SettingsSection::model, "model", "Model", "computer-symbolic"},
        {SettingsSection::hotkey, "hotkey", "Hotkey", "input-keyboard-symbolic"},
        {SettingsSection::formatting, "formatting", "Formatting", "format-text-bold-symbolic"},
        {SettingsSection::appProfiles, "appProfiles", "App Profiles", "application-x-executable-symbolic"},
        {SettingsSection::advanced, "advanced", "Advanced", "preferences-other-symbolic"},
        {SettingsSection::diagnostics, "diagnostics", "Diagnostics", "preferences-system-details-symbolic"},
    };
    // Asserted first so that the indexed loop below cannot read past either sequence.
    ASSERT_EQ(allSettingsSections().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allSettingsSections()[i], rows[i].section);
        EXPECT_EQ(rawValue(rows[i].section), rows[i].raw);
        EXPECT_EQ(label(rows[i].section), rows[i].label);
        EXPECT_EQ(frostIconName(icon(rows[i].section)), rows[i].icon);
        EXPECT_FALSE(frostIcon(icon(rows[i].section)).isNull());
        // Parsing the raw value must give back the same section, so the raw value and the parser
        // are checked as a pair.
        EXPECT_EQ(settingsSectionFromRawValue(rows[i].raw), rows[i].section);
    }
    // Parsing is exact: a label ("General"), a snake_case spelling, the empty string and a
    // trailing space all give std::nullopt.
    for (const char* other : {"General", "app_profiles", "", "general "})
        EXPECT_EQ(settingsSectionFromRawValue(other), std::nullopt) << other;
}

TEST(SettingsView, SidebarListsTheSectionsAndEachRowBuildsItsOwnPageAfresh) {
    test::SettingsFixture fixture;
    SettingsView view(fixture.services());
    view.resize(650, 560);
    view.show();
    QListWidget* list = view.sidebar()->list();
    // Seven rows, one for each entry in the table of the first test.
    ASSERT_EQ(list->count(), 7);
    EXPECT_EQ(view.selected(), SettingsSection::general);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_FALSE(list->accessibleName().isEmpty());

    // Counts pageChanged emissions, which stand for page builds in this test.
    QSignalSpy built(&view, &SettingsView::pageChanged);
    // A QPointer turns null when its widget is destroyed, which is how the loop checks that the
    // old page was deleted.
    QPointer<QWidget> previous = view.currentPage();
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->objectName(), "settings-page-general");
    for (int row = 0; row < 7; ++row) {
        const SettingsSection section = allSettingsSections()[size_t(row)];
        SCOPED_TRACE(std::string(rawValue(section)));
        EXPECT_EQ(list->item(row)->text().toStdString(), label(section));
        EXPECT_FALSE(list->item(row)->icon().isNull());
        const int before = built.count();
        list->setCurrentRow(row);
        // Row 0 is already current, so setCurrentRow(0) leaves the row unchanged and no new page
        // is expected.
        if (row == 0) {
            EXPECT_EQ(built.count(), before) << "the page shown is not built again by choosing it";
            continue;
        }
        ASSERT_EQ(built.count(), before + 1) << "exactly one page per choice";
        EXPECT_TRUE(previous.isNull()) << "the previous page is destroyed";
        QWidget* page = view.currentPage();
        EXPECT_EQ(page->objectName().toStdString(), "settings-page-" + std::string(rawValue(section)));
        // Only one descendant may match the page name pattern, so a replaced page must be gone and
        // not just hidden.
        EXPECT_EQ(view.findChildren<QWidget*>(QRegularExpression("^settings-page-[a-zA-Z]+$")).size(), 1);
        EXPECT_EQ(view.selected(), section);
        // The page just checked becomes the one whose destruction the next step expects.
        previous = page;
    }
    // Back to a section chosen before: a new page, not the old one kept.
    list->setCurrentRow(1);
    QPointer<QWidget> modelPage = view.currentPage();
    list->setCurrentRow(2);
    // Leaving Model destroys its page, so the Model page shown next is a new object with the same
    // name.
    EXPECT_TRUE(modelPage.isNull());
    list->setCurrentRow(1);
    EXPECT_EQ(view.currentPage()->objectName(), "settings-page-model");
}

TEST(SettingsView, KeyboardMovesThroughTheSections) {
    test::SettingsFixture fixture;
    SettingsView view(fixture.services());
    view.show();
    // The list needs focus for the key clicks to move its current row.
    view.sidebar()->list()->setFocus();
    QTest::keyClick(view.sidebar()->list(), Qt::Key_Down);
    QTest::keyClick(view.sidebar()->list(), Qt::Key_Down);
    // Two Down presses from General (row 0) reach row 2, which is Hotkey.
    EXPECT_EQ(view.selected(), SettingsSection::hotkey);
    QTest::keyClick(view.sidebar()->list(), Qt::Key_End);
    // End jumps to the last row, Diagnostics.
    EXPECT_EQ(view.selected(), SettingsSection::diagnostics);
}

TEST(SettingsWindow, EveryOpeningStartsOnGeneralAtItsOwnSize) {
    test::SettingsFixture fixture;
    SettingsWindowController controller(fixture.services());
    controller.showWindow();
    ASSERT_NE(controller.window(), nullptr);
    // The window opens at 650 x 560, the size the view tests resize to.
    EXPECT_EQ(controller.window()->size(), QSize(650, 560));
    controller.view()->select(SettingsSection::advanced);
    controller.showWindow();
    // A second showWindow on a window that is already open keeps the chosen section and does not
    // reset it.
    EXPECT_EQ(controller.view()->selected(), SettingsSection::advanced) << "showing an open window keeps its page";
    QPointer<QWidget> first = controller.window();
    controller.window()->close();
    // Pending events are processed so the deletion of the closed window takes place before the
    // QPointer is checked.
    QApplication::processEvents();
    EXPECT_TRUE(first.isNull()) << "a closed window is deleted";
    controller.showWindow();
    // The new window starts on General even though Advanced was chosen in the one before.
    EXPECT_EQ(controller.view()->selected(), SettingsSection::general);
    EXPECT_EQ(controller.view()->currentPage()->objectName(), "settings-page-general");
}

/// Chooses a section as the user does: a click on its row in the sidebar.
void clickSection(SettingsView& view, SettingsSection section) {
    QListWidget* list = view.sidebar()->list();
    // The row index is the section's position in allSettingsSections(), which the first test ties
    // to the sidebar order.
    const int row = int(std::find(allSettingsSections().begin(), allSettingsSections().end(), section) -
                        allSettingsSections().begin());
    // The click goes to the list's viewport at the centre of the row's visual rect, because the
    // viewport is the widget that takes mouse input in a QListWidget.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    ASSERT_EQ(view.selected(), section);
}

TEST(SettingsWindow, AHalfFilledDictionaryRowOutlastsPageSwitchesUntilAddedOrTheWindowCloses) {
    test::SettingsFixture fixture;
    SettingsWindowController controller(fixture.services());
    controller.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
    // Opens Formatting by a click and finds the dictionary section on the freshly built page; a
    // null result fails the test.
    auto addRow = [&] {
        clickSection(*controller.view(), SettingsSection::formatting);
        auto* section = controller.view()->currentPage()->findChild<PersonalDictionarySection*>();
        EXPECT_NE(section, nullptr);
        return section;
    };
    // Sets every field of the new row away from its default, including a click on the enabled
    // toggle that unchecks it.
    auto fillIn = [](PersonalDictionarySection* section) {
        QTest::keyClicks(section->newOriginalField(), "kubernetes");
        QTest::keyClicks(section->newReplacementField(), "Kuber");
        section->newCategoryPicker()->setCurrentIndex(section->newCategoryPicker()->findText("Technical"));
        section->newMatchPicker()->setCurrentIndex(section->newMatchPicker()->findText("Substring"));
        section->newEnabledToggle()->click();
    };
    // These are the defaults of an empty row: blank texts, "Custom", "Whole Word", enabled, and
    // Add disabled.
    auto expectEmpty = [](PersonalDictionarySection* section) {
        EXPECT_EQ(section->newOriginalField()->text().toStdString(), "");
        EXPECT_EQ(section->newReplacementField()->text().toStdString(), "");
        EXPECT_EQ(section->newCategoryPicker()->currentText().toStdString(), "Custom");
        EXPECT_EQ(section->newMatchPicker()->currentText().toStdString(), "Whole Word");
        EXPECT_TRUE(section->newEnabledToggle()->isChecked());
        EXPECT_FALSE(section->addButton()->isEnabled());
    };

    PersonalDictionarySection* section = addRow();
    ASSERT_NE(section, nullptr);
    fillIn(section);
    // Each pass leaves for another section and comes back, so the new Formatting page must restore
    // the draft from somewhere outside the destroyed page.
    for (SettingsSection away : {SettingsSection::general, SettingsSection::appProfiles, SettingsSection::diagnostics}) {
        SCOPED_TRACE(std::string(rawValue(away)));
        clickSection(*controller.view(), away);
        section = addRow();
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->newOriginalField()->text().toStdString(), "kubernetes");
        EXPECT_EQ(section->newReplacementField()->text().toStdString(), "Kuber");
        EXPECT_EQ(section->newCategoryPicker()->currentText().toStdString(), "Technical");
        EXPECT_EQ(section->newMatchPicker()->currentText().toStdString(), "Substring");
        // The toggle starts checked (see expectEmpty), and fillIn clicked it once, so the restored
        // draft is unchecked.
        EXPECT_FALSE(section->newEnabledToggle()->isChecked());
        EXPECT_TRUE(section->addButton()->isEnabled()) << "the restored row can be added as it stands";
    }
    // Finishing the replacement and adding takes the entry; the row starts empty, also after a switch.
    QTest::keyClicks(section->newReplacementField(), "netes");
    QTest::mouseClick(section->addButton(), Qt::LeftButton);
    // Exactly one entry is stored, so adding does not also keep the draft as a second entry.
    ASSERT_EQ(fixture.storedEntries().size(), 1u);
    EXPECT_EQ(fixture.storedEntries()[0].replacement, "Kubernetes");
    EXPECT_EQ(fixture.storedEntries()[0].matchType, PersonalDictionaryMatchType::substring);
    clickSection(*controller.view(), SettingsSection::model);
    section = addRow();
    ASSERT_NE(section, nullptr);
    // After an Add the draft is cleared, so a later page switch brings back an empty row.
    expectEmpty(section);

    // Closing the window lets a half-filled row go: the next window starts it empty.
    fillIn(section);
    controller.window()->close();
    QApplication::processEvents();
    controller.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
    section = addRow();
    ASSERT_NE(section, nullptr);
    expectEmpty(section);
    // The draft dropped by the close is never stored, so the count is still one.
    EXPECT_EQ(fixture.storedEntries().size(), 1u);
}

TEST(SettingsView, FallbackStoresAreTheSharedOnes) {
    test::SettingsFixture fixture;
    SettingsServices services = fixture.services();
    // Clearing both stores makes the services use their fallbacks for the comparison below.
    services.vocabularyStore.reset();
    services.appProfileManager.reset();
    // Without the application's stores the pages still edit the very objects the rest of the
    // application holds for the same keys, so neither loses the other's changes.
    EXPECT_EQ(services.vocabulary(), fixture.vocabulary);
    EXPECT_EQ(services.profiles(), fixture.profiles);
}

TEST(SettingsView, SidebarIs180PixelsOnItsGradient) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        // The "settings-general" gallery scene is rendered in each appearance, and the sidebar is
        // measured inside that image.
        const auto scene = gallery::render(*gallery::findScene("settings-general"), appearance);
        auto* sidebar = scene.widget->findChild<SettingsSidebar*>();
        ASSERT_NE(sidebar, nullptr);
        const QRect box = test::sceneRect(scene, sidebar);
        EXPECT_EQ(box.width(), 180);
        // The sidebar's 560 px height is the full window height.
        EXPECT_EQ(box.height(), 560);
        const bool dark = appearance == Appearance::dark;
        const QColor window = scene.widget->palette().color(QPalette::Window);
        // gradientStops gives the top and bottom colours of the sidebar gradient for the given
        // appearance.
        const auto [top, bottom] = SettingsSidebar::gradientStops(dark);
        // Near the corners, away from the rows: the gradient's ends over the window.
        const QColor topPixel = scene.image.pixelColor(box.left() + 2, box.top() + 1);
        const QColor bottomPixel = scene.image.pixelColor(box.left() + 2, box.bottom() - 1);
        // The expected colour is the gradient stop composited over the window colour, and at most
        // 2 units of colour distance are allowed.
        EXPECT_LE(colourDistance(topPixel, test::over(top, window)), 2) << topPixel;
        EXPECT_LE(colourDistance(bottomPixel, test::over(bottom, window)), 2) << bottomPixel;
        // The direction of the gradient is checked only in the dark appearance.
        if (dark) EXPECT_GT(topPixel.lightness(), bottomPixel.lightness()) << "darker at the bottom";
        // The chosen row is filled with the accent.
        QListWidget* list = sidebar->list();
        const QRect row = test::sceneRect(scene, list->viewport(), list->visualItemRect(list->item(0)));
        // A pixel 12 px in from the left of the current row, at its vertical centre, must be
        // within 2 of the accent colour.
        EXPECT_LE(colourDistance(scene.image.pixelColor(row.left() + 12, row.center().y()), frostAccent()), 2);
    }
}

}  // namespace
}  // namespace sorvano
