/*
 * Each named gallery scene of the settings is rendered in the dark and the light appearance, and
 * the resulting image and widget tree are checked. The checks cover window and sidebar sizes, the
 * texts each scene shows, the General page fitting without scrolling, the dividers in grouped
 * cards, and the accent fill of the hotkey recorder. test::shownTexts, test::sceneRect and
 * test::pixel read back what the render produced.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>

#include "../ViewProbes.hpp"
#include "SettingsPageFixture.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "Views/Settings/SettingsView.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;

TEST(SettingsWindowScenes, EverySceneRendersAtTheWindowSizeWithItsTexts) {
    struct Case {
        const char* scene;
        std::vector<QString> texts;
    };
    // Each scene is paired with texts that must be among the texts shown, so any other text may
    // appear as well.
    const Case cases[] = {
        {"settings-general", {"Startup", "Sound", "Updates", "Hold the hotkey to record, release to stop."}},
        {"settings-model", {"Models", "Active", "ONNX", "GGML", "488 MB", "Language"}},
        {"settings-hotkey", {"Current hotkey:", "Alt + F5", "Hold key to record, release to stop."}},
        {"settings-hotkey-recording", {"Current hotkey:", "Shift + Caps Lock"}},
        {"settings-advanced-parakeet", {"VAD Sensitivity: 0.5", "Presets", "Debug"}},
        {"settings-advanced-susurra", {"VAD Sensitivity: 0.5", "Debug"}},
        {"settings-general-toggle", {"Dictation Mode", "Press the hotkey to start, press again to stop."}},
        {"settings-hotkey-toggle", {"Hotkey Behavior", "Press key to start, press again to stop."}},
        {"settings-window-formatting", {"Text Processing", "AI Formatter Model", "Personal Dictionary"}},
        {"settings-window-profiles", {"App Profiles", "Thunderbird"}},
        {"settings-window-diagnostics", {"Privacy", "Actions", "Recent Errors"}},
    };
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.scene) + " " + gallery::appearanceName(appearance).toStdString());
            const auto scene = gallery::render(*gallery::findScene(c.scene), appearance);
            // Every settings scene renders at the 650 x 560 size of the settings window.
            EXPECT_EQ(scene.image.size(), QSize(650, 560));
            auto* sidebar = scene.widget->findChild<SettingsSidebar*>();
            ASSERT_NE(sidebar, nullptr);
            EXPECT_EQ(sidebar->width(), 180);
            const QStringList shown = test::shownTexts(scene.widget.get());
            for (const QString& text : c.texts) EXPECT_TRUE(shown.contains(text)) << text.toStdString();
        }
    }
    // The recording scene is rendered once more to find the record button by name and a second
    // button whose text is "Press keys...".
    const auto recording = gallery::render(*gallery::findScene("settings-hotkey-recording"), Appearance::light);
    EXPECT_NE(test::buttonNamed<QPushButton>(recording.widget.get(), "Record Hotkey"), nullptr);
    bool pressKeys = false;
    // The |= goes through every button, so a match is kept once found.
    for (QPushButton* button : recording.widget->findChildren<QPushButton*>()) pressKeys |= button->text() == "Press keys...";
    EXPECT_TRUE(pressKeys);
}

TEST(SettingsWindowScenes, TheSettingsOpenInTheControlWindowOnGeneral) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = gallery::render(*gallery::findScene("control-window-settings"), appearance);
        // Embedded in the control window, the scene is 980 x 700 and the settings view is the
        // current tab.
        EXPECT_EQ(scene.image.size(), QSize(980, 700));
        auto* tabs = scene.widget->findChild<QTabWidget*>();
        ASSERT_NE(tabs, nullptr);
        auto* view = qobject_cast<SettingsView*>(tabs->currentWidget());
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->selected(), SettingsSection::general);
        // Inside the larger window the sidebar keeps its 180 px width.
        EXPECT_EQ(view->sidebar()->width(), 180);
    }
}

TEST(SettingsWindowScenes, TheGeneralPageFitsTheWindowWhole) {
    for (const char* name : {"settings-general", "settings-general-toggle"}) {
        for (Appearance appearance : {Appearance::dark, Appearance::light}) {
            SCOPED_TRACE(std::string(name) + " " + gallery::appearanceName(appearance).toStdString());
            const auto scene = gallery::render(*gallery::findScene(name), appearance);
            auto* page = scene.widget->findChild<SettingsView*>()->currentPage();
            auto* scroll = page->findChild<QScrollArea*>();
            ASSERT_NE(scroll, nullptr);
            // A vertical scroll bar maximum of 0 means the page's content fits inside the scroll
            // area and nothing has to be scrolled.
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the Display card is cut at the bottom";
        }
    }
}

TEST(SettingsWindowScenes, AHiddenRowTakesItsDividerAlong) {
    // Parakeet hides the Susurra rows of the Streaming card, Susurra the Parakeet ones.
    for (const char* name : {"settings-advanced-parakeet", "settings-advanced-susurra"}) {
        SCOPED_TRACE(name);
        const auto scene = gallery::render(*gallery::findScene(name), Appearance::dark);
        for (auto* section : scene.widget->findChildren<GroupedFormSection*>()) {
            SCOPED_TRACE(section->title()->text().toStdString());
            std::vector<QWidget*> shown;
            // The rows' parent widget holds both the rows and the dividers between them as direct
            // children.
            for (QObject* child : section->rows()->parentWidget()->children())
                if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isHidden()) shown.push_back(widget);
            // Child order need not follow layout order, so the widgets are sorted top to bottom by
            // y.
            std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
            // A divider is recognised by its 1 px height.
            auto divider = [](QWidget* w) { return w->height() == 1; };
            ASSERT_FALSE(shown.empty());
            EXPECT_FALSE(divider(shown.front()));
            EXPECT_FALSE(divider(shown.back())) << "a divider hangs at the bottom of the card";
            // Neighbouring dividers in sorted order mean that a hidden row left its divider
            // behind.
            for (size_t i = 1; i < shown.size(); ++i)
                EXPECT_FALSE(divider(shown[i - 1]) && divider(shown[i])) << "two dividers meet";
        }
    }
}

TEST(SettingsWindowScenes, TheRecorderListensInTheAccent) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        auto fillOf = [&](const char* name) {
            const auto scene = gallery::render(*gallery::findScene(name), appearance);
            const QRect box = test::sceneRect(scene, scene.widget->findChild<QPushButton*>("record-hotkey"));
            // The fill is sampled 4 px in from the button's left edge at its vertical centre,
            // clear of the label.
            return test::pixel(scene.image, box.left() + 4, box.center().y());
        };
        const QColor listening = fillOf("settings-hotkey-recording"), idle = fillOf("settings-hotkey");
        // Listening must have the accent's hue within 0.03, saturation above 0.4, and a colour
        // distance above 60 from the idle fill.
        EXPECT_NEAR(listening.hslHueF(), frostAccent().hslHueF(), 0.03) << listening;
        EXPECT_GT(listening.hslSaturationF(), 0.4) << listening;
        EXPECT_GT(test::colourDistance(listening, idle), 60) << listening << " " << idle;
    }
}

}  // namespace
}  // namespace sorvano
