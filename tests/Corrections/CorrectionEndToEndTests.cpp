#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "AccessibilityBus.hpp"
#include "Context/DictationContextReader.hpp"
#include "CorrectionFakes.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Shared/Logger.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"
#include "XTestServer.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvano {
namespace {

using namespace test;

/// Runs xdotool against the test's X server and waits for it.
bool xdotool(const XTestServer& x, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawnProcess(argv, {{"DISPLAY", x.display()}}, log);
    return pid > 0 && waitForExit(pid) == 0;
}

// A user dictates into a real window, corrects two words by hand, and after three such corrections the
// personal dictionary has learned them: the text is inserted by the injection service, the field is
// read back through the accessibility bus, the records land in a settings file.
TEST(CorrectionEndToEnd, ThreeCorrectionsInARealWindowAreLearned) {
    if (!onPath("xdotool")) {
        if (XTestServer::required()) FAIL() << "xdotool is needed";
        GTEST_SKIP() << "xdotool is needed for this test";
    }
    XTestServer x(XTestServer::Options{.windowManager = true});
    SORVANO_REQUIRE_X(x);
    x.useForThisProcess();
    ASSERT_TRUE(x.giveKeyOfItsOwn(XK_eacute, XK_Eacute));
    AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    bus.useForThisProcess();
    ASSERT_TRUE(toolBuilt("sorvano-test-window"));
    auto environment = bus.environment();
    environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    TestWindow window(x.display(),
                      TestWindow::Options().withTitle("Message").withAppId("org.example.Message").withEnvironment(environment),
                      x.folder());
    ASSERT_TRUE(window.waitReady()) << window.failure();
    ASSERT_TRUE(bus.waitForApplication(window.pid())) << window.failure();

    auto detector = std::make_shared<FrontmostAppDetector>();
    const std::optional<FrontmostAppInfo> app = detector->currentFrontmostApp();
    ASSERT_TRUE(app && app->bundleIdentifier == "org.example.Message" && app->processIdentifier == window.pid())
        << (app ? nlohmann::json(*app).dump() : "nothing in front");
    auto injector = TextInjectionService::create(detector);

    TempDir dir;
    const fs::path settingsFile = dir / "Sorvano.conf";
    auto defaults = std::make_unique<QSettingsUserDefaults>(settingsFile);
    auto dictionary = sharedStore<CustomVocabularyStore>(*defaults, CustomVocabularyStore::defaultKey);
    ManualScheduler scheduler;
    auto service = std::make_shared<CorrectionDetectionService>(dictionary, *defaults, 0.5, [] { return 3; },
                                                                scheduler.function());
    // Room enough for a loaded machine: the reader's time limits are tested on their own.
    auto reader = std::make_shared<DictationContextReader>(
        detector, [] { return std::nullopt; }, ContextReadTiming{std::chrono::seconds(5), std::chrono::seconds(30)});

    ScopedLogCapture log;
    const std::string inserted = "I will meat you at the cafe";
    const std::string corrected = "I will meet you at the caf\u00e9";
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(window.setText(""));
        injector->resetSession();
        ASSERT_TRUE(injector->inject(inserted)) << "round " << round;
        ASSERT_TRUE(window.waitForText(inserted)) << "round " << round << ": " << window.text().text;
        service->scheduleDetection(inserted, app, reader, std::nullopt);
        ASSERT_EQ(scheduler.items.size(), 1u);
        EXPECT_EQ(scheduler.items[0].delay, 0.5);
        // The user's edit, before the delay is up.
        ASSERT_TRUE(xdotool(x, {"key", "--clearmodifiers", "ctrl+a"}, dir / "xdotool.log"));
        ASSERT_TRUE(xdotool(x, {"type", "--delay", "20", corrected}, dir / "xdotool.log"));
        ASSERT_TRUE(window.waitForText(corrected)) << "round " << round << ": " << window.text().text;
        scheduler.runAll();
        ASSERT_EQ(service->recordStore().records().size(), static_cast<size_t>(round));
    }

    // The records are in the settings file, as a fresh store over it reads them.
    defaults.reset();
    QSettingsUserDefaults reopened(settingsFile);
    CorrectionRecordStore stored(reopened, CorrectionRecordStore::defaultKey);
    ASSERT_EQ(stored.records().size(), 3u);
    EXPECT_EQ(stored.records()[0].injectedText, inserted);
    EXPECT_EQ(stored.records()[0].observedText, corrected);
    EXPECT_EQ(stored.records()[0].appBundleIdentifier, "org.example.Message");
    EXPECT_EQ(stored.records()[0].pairs,
              (std::vector<CorrectionPair>{{"cafe", "caf\u00e9", 1}, {"meat", "meet", 1}}));

    auto entries = dictionary->snapshot().entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].original, "cafe");
    EXPECT_EQ(entries[0].replacement, "caf\u00e9");
    EXPECT_EQ(entries[1].original, "meat");
    EXPECT_EQ(entries[1].replacement, "meet");
    EXPECT_TRUE(log.contains("[Dictionary] Auto-learned correction '")) << log.text();
    EXPECT_TRUE(log.contains("after 3 observations")) << log.text();
    EXPECT_FALSE(log.contains("meet")) << "the user's words reached the log without debug logging: " << log.text();
}

}  // namespace
}  // namespace sorvano
