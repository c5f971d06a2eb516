#include <gtest/gtest.h>

#include <QPushButton>

#include "../ViewProbes.hpp"
#include "SettingsPageFixture.hpp"
#include "Views/Settings/SettingsView.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;

TEST(SettingsWindowScenes, EverySceneRendersAtTheWindowSizeWithItsTexts) {
    struct Case {
        const char* scene;
        std::vector<QString> texts;
    };
    const Case cases[] = {
        {"settings-general", {"Startup", "Sound", "Updates", "Hold the hotkey to record, release to stop."}},
        {"settings-model", {"Models", "Active", "ONNX", "GGML", "488 MB", "Language"}},
        {"settings-hotkey", {"Current hotkey:", "Alt + F5", "Hold key to record, release to stop."}},
        {"settings-hotkey-recording", {"Current hotkey:", "Shift + Caps Lock"}},
        {"settings-advanced-parakeet", {"VAD Sensitivity: 0.5", "Presets", "Debug"}},
        {"settings-advanced-susurra", {"VAD Sensitivity: 0.5", "Debug"}},
    };
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.scene) + " " + gallery::appearanceName(appearance).toStdString());
            const auto scene = gallery::render(*gallery::findScene(c.scene), appearance);
            EXPECT_EQ(scene.image.size(), QSize(650, 560));
            auto* sidebar = scene.widget->findChild<SettingsSidebar*>();
            ASSERT_NE(sidebar, nullptr);
            EXPECT_EQ(sidebar->width(), 180);
            const QStringList shown = test::shownTexts(scene.widget.get());
            for (const QString& text : c.texts) EXPECT_TRUE(shown.contains(text)) << text.toStdString();
        }
    }
    const auto recording = gallery::render(*gallery::findScene("settings-hotkey-recording"), Appearance::light);
    EXPECT_NE(test::buttonNamed<QPushButton>(recording.widget.get(), "Record Hotkey"), nullptr);
    bool pressKeys = false;
    for (QPushButton* button : recording.widget->findChildren<QPushButton*>()) pressKeys |= button->text() == "Press keys...";
    EXPECT_TRUE(pressKeys);
}

}  // namespace
}  // namespace sorvano
