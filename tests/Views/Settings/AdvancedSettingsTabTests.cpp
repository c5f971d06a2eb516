/*
 * Checks the advanced settings tab against a SettingsFixture, which supplies the settings manager,
 * the model catalogue, a scripted file chooser and a device lister. The page follows changes to
 * the settings: selecting a model swaps the engine's controls, and presets and steppers update
 * their labels. Typed values round to the stepper's steps before they are stored, and the stored
 * value persists to the config file. Export and import go through the scripted chooser and report
 * failures in an error alert without touching any setting. The last test lists devices from a
 * PulseAudio test server serving this process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include "PulseTestServer.hpp"
#include "SettingsFixture.hpp"
#include "Shared/Files.hpp"
#include "Views/Settings/AdvancedSettingsTab.hpp"

namespace sorvano {
namespace {

// The page is shown at a fixed size, so checks on visibility, focus and key clicks act on mapped
// widgets.
struct AdvancedPage {
    explicit AdvancedPage(test::SettingsFixture& fixture)
        : page(fixture.settings, fixture.models, fixture.fileChooser, fixture.services().audioInputDeviceLister()) {
        page.resize(470, 560);
        page.show();
    }
    AdvancedSettingsTab page;
};

TEST(AdvancedSettingsTab, TheSelectedModelsEngineChoosesTheStreamingControls) {
    test::SettingsFixture fixture;
    // A model id outside the catalogue gets the parakeet controls.
    fixture.settings.setSelectedModelId("not-in-the-catalogue");
    AdvancedPage advanced(fixture);
    EXPECT_TRUE(test::shownUnder(advanced.page.parakeetControls(), &advanced.page));
    EXPECT_FALSE(test::shownUnder(advanced.page.susurraControls(), &advanced.page));
    // The change is made after construction, so the page must follow the settings to swap the
    // controls.
    fixture.settings.setSelectedModelId("susurra-small");
    EXPECT_FALSE(test::shownUnder(advanced.page.parakeetControls(), &advanced.page));
    EXPECT_TRUE(test::shownUnder(advanced.page.susurraControls(), &advanced.page));
    EXPECT_EQ(advanced.page.updateIntervalStepper()->text(), "Update Interval: 800 ms");
    // One step up takes the interval from 800 ms to 900 ms.
    advanced.page.updateIntervalStepper()->stepUp();
    EXPECT_EQ(fixture.settings.susurraUpdateIntervalMs(), 900);
}

TEST(AdvancedSettingsTab, PresetsWriteTheirFourValues) {
    struct Case {
        StreamingLatencyPreset preset;
        int64_t chunk, left, right, rate;
    };
    const Case cases[] = {{StreamingLatencyPreset::lowLatency, 200, 1200, 0, 24},
                          {StreamingLatencyPreset::balanced, 320, 2000, 0, 20},
                          {StreamingLatencyPreset::accuracy, 480, 3200, 0, 12}};
    test::SettingsFixture fixture;
    // Starting the right lookahead at 100 makes the first preset's write of 0 a visible change.
    fixture.settings.setStreamingRightLookaheadMs(100);
    AdvancedPage advanced(fixture);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(displayName(c.preset)));
        QSignalSpy changes(&fixture.settings, &SettingsManager::settingsChanged);
        QTest::mouseClick(advanced.page.presetButton(c.preset), Qt::LeftButton);
        EXPECT_EQ(fixture.settings.streamingChunkDurationMs(), c.chunk);
        EXPECT_EQ(fixture.settings.streamingLeftContextMs(), c.left);
        EXPECT_EQ(fixture.settings.streamingRightLookaheadMs(), c.right);
        EXPECT_EQ(fixture.settings.streamingMaxUpdateHz(), c.rate);
        // The count stays at 4 even where a value matches the previous preset's, such as a right
        // lookahead of 0.
        EXPECT_EQ(changes.count(), 4) << "the four values, and nothing the page writes back";
        EXPECT_EQ(advanced.page.chunkDurationStepper()->text(), QString("Chunk Duration: %1 ms").arg(c.chunk));
        EXPECT_EQ(advanced.page.updateRateStepper()->text(), QString("Update Rate Cap: %1 Hz").arg(c.rate));
    }
}

TEST(AdvancedSettingsTab, SliderAndSteppersWriteTheirSettings) {
    test::SettingsFixture fixture;
    AdvancedPage advanced(fixture);
    EXPECT_EQ(advanced.page.vadLabel()->text(), "VAD Sensitivity: 0.5");
    advanced.page.vadSlider()->setFocus();
    // One arrow key moves the slider one step, from 0.5 to 0.6.
    QTest::keyClick(advanced.page.vadSlider(), Qt::Key_Right);
    EXPECT_DOUBLE_EQ(fixture.settings.vadSensitivity(), 0.6);
    EXPECT_EQ(advanced.page.vadLabel()->text(), "VAD Sensitivity: 0.6");
    EXPECT_EQ(advanced.page.chunkSizeStepper()->text(), "Capture Chunk Size: 512");
    advanced.page.chunkSizeStepper()->stepUp();
    // Chunk size steps by 256, from 512 to 768.
    EXPECT_EQ(fixture.settings.streamingChunkSize(), 768);
    advanced.page.leftContextStepper()->setValue(5900);
    EXPECT_EQ(advanced.page.leftContextStepper()->text(), "Left Context: 5900 ms") << "no digit grouping";
}

TEST(AdvancedSettingsTab, TypedValuesAreStoredOnTheStepperSteps) {
    struct Case {
        const char* label;
        // Pointers to member functions let one table drive every stepper and read back its own
        // setting.
        QSpinBox* (AdvancedSettingsTab::*stepper)() const;
        const char* typed;
        int64_t (SettingsManager::*stored)() const;
        int64_t expected;
    };
    // A typed value is stored at the nearest step. For chunk size, 300 lies nearer 256, and 400
    // lies past the midpoint 384 and goes to 512.
    const Case cases[] = {
        {"chunk size between two steps", &AdvancedSettingsTab::chunkSizeStepper, "300", &SettingsManager::streamingChunkSize, 256},
        {"chunk size past the middle", &AdvancedSettingsTab::chunkSizeStepper, "400", &SettingsManager::streamingChunkSize, 512},
        {"chunk duration", &AdvancedSettingsTab::chunkDurationStepper, "137", &SettingsManager::streamingChunkDurationMs, 140},
        {"left context", &AdvancedSettingsTab::leftContextStepper, "2449", &SettingsManager::streamingLeftContextMs, 2400},
        {"right lookahead", &AdvancedSettingsTab::rightLookaheadStepper, "590", &SettingsManager::streamingRightLookaheadMs, 600},
        {"on a step already", &AdvancedSettingsTab::chunkDurationStepper, "460", &SettingsManager::streamingChunkDurationMs, 460},
    };
    test::SettingsFixture fixture;
    AdvancedPage advanced(fixture);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QSpinBox* box = (advanced.page.*c.stepper)();
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, c.typed);
        // Return commits the typed text, which then rounds to a step before it is stored.
        QTest::keyClick(box, Qt::Key_Return);
        EXPECT_EQ((fixture.settings.*c.stored)(), c.expected);
        EXPECT_TRUE(box->text().endsWith(QString::number(c.expected) + box->suffix())) << box->text().toStdString();
        // What the next launch reads.
        EXPECT_EQ((SettingsManager(std::make_shared<QSettingsUserDefaults>(fixture.configFile), EnvironmentMap{}).*c.stored)(),
                  c.expected);
    }
    // The update interval of the Whisper engine keeps to its steps of 100 too.
    fixture.settings.setSelectedModelId("susurra-small");
    QSpinBox* interval = advanced.page.updateIntervalStepper();
    interval->setFocus();
    interval->selectAll();
    QTest::keyClicks(interval, "1234");
    QTest::keyClick(interval, Qt::Key_Return);
    EXPECT_EQ(fixture.settings.susurraUpdateIntervalMs(), 1200);
}

TEST(AdvancedSettingsTab, ArrowsFromAValueBetweenStepsGoToTheNextStep) {
    test::SettingsFixture fixture;
    fixture.settings.setStreamingChunkSize(300);  // an older build or an imported document may hold one
    AdvancedPage advanced(fixture);
    QSpinBox* box = advanced.page.chunkSizeStepper();
    EXPECT_EQ(box->text(), "Capture Chunk Size: 300");
    // From 300, up goes to the next step, 512, not to 300 + 256.
    box->stepUp();
    EXPECT_EQ(fixture.settings.streamingChunkSize(), 512);
    fixture.settings.setStreamingChunkSize(300);
    // The value is set back to 300 first, so the step down starts between steps and lands on 256.
    box->stepDown();
    EXPECT_EQ(fixture.settings.streamingChunkSize(), 256);
    box->stepDown();
    EXPECT_EQ(fixture.settings.streamingChunkSize(), 256) << "the bottom of the range";
}

TEST(AdvancedSettingsTab, ExportAndImportRoundTrip) {
    test::SettingsFixture fixture;
    AdvancedPage advanced(fixture);
    fixture.settings.setStreamingMaxUpdateHz(7);
    fixture.settings.setDebugLoggingEnabled(true);
    const QString file = QString::fromStdString((fixture.dir / "sorvano-settings.json").string());
    // The pre-existing longer content would leave a tail if the export only overwrote the file's
    // start, and the exact comparison below would catch it.
    writeFileAtomically(file.toStdString(), "an older export, longer than what replaces it .......................");
    // answer scripts the path the next file dialog returns, and asked records each request.
    fixture.fileChooser.answer(file);
    QTest::mouseClick(advanced.page.exportButton(), Qt::LeftButton);
    ASSERT_EQ(fixture.fileChooser.asked().size(), 1u);
    EXPECT_EQ(fixture.fileChooser.asked()[0].suggestedName, "sorvano-settings.json");
    // The file holds exactly the settings' export text.
    EXPECT_EQ(readWholeFile(file.toStdString()).value_or(""), fixture.settings.exportSettings());

    fixture.settings.setStreamingMaxUpdateHz(25);
    fixture.settings.setDebugLoggingEnabled(false);
    fixture.fileChooser.answer(file);
    QTest::mouseClick(advanced.page.importButton(), Qt::LeftButton);
    EXPECT_EQ(fixture.settings.streamingMaxUpdateHz(), 7);
    EXPECT_TRUE(fixture.settings.debugLoggingEnabled());
    EXPECT_TRUE(advanced.page.debugToggle()->isChecked());
    EXPECT_EQ(advanced.page.errorAlert(), nullptr);

    // A nullopt answer stands for a cancelled dialog.
    fixture.fileChooser.answer(std::nullopt);
    QTest::mouseClick(advanced.page.exportButton(), Qt::LeftButton);
    EXPECT_EQ(advanced.page.errorAlert(), nullptr) << "a cancelled panel does nothing";
}

TEST(AdvancedSettingsTab, FilesThatCannotBeUsedAreReportedAndChangeNothing) {
    test::SettingsFixture fixture;
    // A directory where an export needs a path inside a missing folder.
    const std::string folder = (fixture.dir / "not-a-file").string();
    std::filesystem::create_directories(folder);
    writeFileAtomically(fixture.dir / "list.json", "[1, 2, 3]");
    writeFileAtomically(fixture.dir / "broken.json", "{\"sorvano.debugLoggingEnabled\": tru");
    // Both members fail: one key is unknown, and "yes" is not a boolean. So the document applies
    // nothing.
    writeFileAtomically(fixture.dir / "nothing.json", R"({"sorvano.nothing": 1, "sorvano.launchAtLogin": "yes"})");
    ASSERT_EQ(::mkfifo((fixture.dir / "pipe.json").c_str(), 0600), 0);
    // A stored value makes the config file hold content before its bytes are captured for
    // comparison.
    fixture.settings.setSelectedLanguage("de");
    std::filesystem::create_symlink(fixture.configFile, fixture.dir / "settings-link.json");
    const auto settingsFile = readWholeFile(fixture.configFile);
    struct Case {
        const char* name;
        bool exporting;
        std::string path;
        const char* prefix;
    };
    // Each case must fail without changing a setting. This covers exports onto the settings file,
    // directly or through a link, and imports from it.
    const Case cases[] = {
        {"unreadable", false, (fixture.dir / "missing.json").string(), "Failed to import settings: "},
        {"not an object", false, (fixture.dir / "list.json").string(), "Failed to import settings: "},
        {"not JSON", false, (fixture.dir / "broken.json").string(), "Failed to import settings: "},
        {"sets nothing", false, (fixture.dir / "nothing.json").string(), "Failed to import settings: the file sets nothing"},
        {"a named pipe", false, (fixture.dir / "pipe.json").string(), "Failed to import settings: "},
        {"unwritable", true, folder + "/inner/settings.json", "Failed to export settings: "},
        {"the settings file", true, fixture.configFile.string(), "Failed to export settings: "},
        {"the settings file through a link", true, (fixture.dir / "settings-link.json").string(), "Failed to export settings: "},
        {"from the settings file", false, fixture.configFile.string(), "Failed to import settings: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh page per case keeps the previous case's alert out of the checks.
        AdvancedPage advanced(fixture);
        const std::string before = fixture.settings.exportSettings();
        QSignalSpy changes(&fixture.settings, &SettingsManager::settingsChanged);
        fixture.fileChooser.answer(QString::fromStdString(c.path));
        if (c.exporting)
            advanced.page.exportSettings();
        else
            advanced.page.importSettings();
        ASSERT_NE(advanced.page.errorAlert(), nullptr);
        EXPECT_EQ(advanced.page.errorAlert()->windowTitle(), "Error");
        const QString text = advanced.page.errorAlert()->text();
        EXPECT_TRUE(text.startsWith(c.prefix)) << text.toStdString();
        // More than 3 characters past the prefix means a reason follows it.
        EXPECT_GT(text.size(), int(strlen(c.prefix)) + 3) << "with the reason";
        EXPECT_EQ(changes.count(), 0);
        EXPECT_EQ(fixture.settings.exportSettings(), before);
        // The config file's bytes must match what was read before the cases.
        EXPECT_EQ(readWholeFile(fixture.configFile), settingsFile);
    }

    // A document applied in part says which members it left out.
    writeFileAtomically(fixture.dir / "half.json", R"({"sorvano.debugLoggingEnabled": true, "sorvano.dictationMode": "Toggle"})");
    fixture.settings.setDebugLoggingEnabled(false);
    // debugLoggingEnabled applies, while the invalid dictationMode value is skipped and named in
    // the alert.
    AdvancedPage advanced(fixture);
    fixture.fileChooser.answer(QString::fromStdString((fixture.dir / "half.json").string()));
    advanced.page.importSettings();
    EXPECT_TRUE(fixture.settings.debugLoggingEnabled());
    ASSERT_NE(advanced.page.errorAlert(), nullptr);
    const QString text = advanced.page.errorAlert()->text();
    EXPECT_TRUE(text.startsWith("Some settings were not imported: sorvano.dictationMode takes one of")) << text.toStdString();
}

// The devices come from the sound server the client library finds by itself: this process's own.
TEST(AdvancedSettingsTab, DevicePickerListsTheSoundServersMicrophonesAndStaysOnSystemDefault) {
    test::PulseTestServer server(test::servingThisProcess);
    if (!server.available()) {
        // In CI a missing sound server fails the test. Elsewhere it skips it.
        if (std::getenv("CI")) FAIL() << server.unavailableReason();
        GTEST_SKIP() << server.unavailableReason();
    }
    test::SettingsFixture fixture;
    SettingsServices services = fixture.services();
    services.listAudioInputDevices = nullptr;  // the sound server itself
    AdvancedSettingsTab page(fixture.settings, fixture.models, fixture.fileChooser, services.audioInputDeviceLister());
    QSignalSpy refreshed(&page, &AdvancedSettingsTab::audioDevicesRefreshed);
    page.show();
    // The device list arrives asynchronously. The test waits up to 10 s for the refresh signal.
    ASSERT_TRUE(refreshed.wait(10000));
    QComboBox* picker = page.devicePicker();
    EXPECT_FALSE(picker->isEnabled());
    // Entry 0 is System Default with data "default". Devices follow from index 1, each carrying
    // its name as data.
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(picker->itemText(0), "System Default");
    EXPECT_EQ(picker->itemData(0).toString(), "default");
    QStringList uids;
    for (int i = 1; i < picker->count(); ++i) uids << picker->itemData(i).toString();
    EXPECT_TRUE(uids.contains(test::PulseTestServer::microphoneName)) << uids.join(",").toStdString();
    // Monitor sources are kept out of the list of microphones.
    for (const QString& uid : uids) EXPECT_FALSE(uid.endsWith(".monitor")) << uid.toStdString();
}

}  // namespace
}  // namespace sorvano
