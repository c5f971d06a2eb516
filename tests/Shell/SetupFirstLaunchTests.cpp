// A first launch of the application on a clean settings folder: the setup window opens by itself,
// prepares the formatter model, and "Get Started" finishes the setup for the launches after it.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <fstream>

#include "Coordinator/AppState.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsKeys.hpp"
#include "Settings/SettingsManager.hpp"
#include "TestSupport.hpp"
#include "Views/Setup/OnboardingView.hpp"
#include "Views/Setup/OnboardingWindowController.hpp"
#include "app/Shell/AppDelegate.hpp"

namespace sorvano {
namespace {

TEST(SetupFirstLaunch, TheWindowOpensAndGetStartedFinishesTheSetup) {
    test::TempDir dir;
    const EnvironmentMap environment{{"HOME", (dir / "home").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                     {"HF_ENDPOINT", "http://127.0.0.1:9"}};
    const auto settingsFile = dir / "config" / "Sorvano" / "Sorvano.conf";
    // The speech model's files are in place (their content does not matter to the window), so
    // nothing is downloaded.
    const auto folder = dir / "data" / "Sorvano" / "Models" / std::string(kDefaultParakeetModelId);
    std::filesystem::create_directories(folder);
    const ModelInfo parakeet = defaultModelRegistry().front();
    for (const auto& file : parakeet.fileInfos) std::ofstream(folder / file.filename);

    {
        AppDelegate delegate(std::make_shared<QSettingsUserDefaults>(settingsFile), environment);
        delegate.applicationDidFinishLaunching();
        OnboardingWindowController& setup = delegate.onboardingWindowController();
        QTRY_VERIFY_WITH_TIMEOUT(setup.window() && setup.window()->isVisible(), 10000);
        QPointer<OnboardingView> window(setup.window());
        EXPECT_EQ(window->windowTitle(), "Sorvano Setup");
        // The formatter model is prepared by itself: its ready marker is written.
        QTRY_VERIFY_WITH_TIMEOUT(window->getStartedButton()->isEnabled(), 10000);
        QTest::mouseClick(window->getStartedButton(), Qt::LeftButton);
        EXPECT_EQ(setup.window(), nullptr);
        EXPECT_TRUE(delegate.settingsManager().aiFormattingEnabled());
        delegate.applicationWillTerminate();
    }

    QSettingsUserDefaults stored(settingsFile);
    EXPECT_EQ(stored.boolValue(SettingsKeys::hasCompletedOnboarding), true);
    EXPECT_TRUE(stored.stringValue(SettingsKeys::formatterModelId).has_value());

    AppDelegate nextLaunch(std::make_shared<QSettingsUserDefaults>(settingsFile), environment);
    QSignalSpy decided(&nextLaunch.onboardingWindowController(), &OnboardingWindowController::showDecided);
    nextLaunch.applicationDidFinishLaunching();
    ASSERT_TRUE(decided.wait(10000));
    EXPECT_FALSE(decided.front().at(0).toBool()) << "set up, and the model is there";
    nextLaunch.applicationWillTerminate();
}

}  // namespace
}  // namespace sorvano
