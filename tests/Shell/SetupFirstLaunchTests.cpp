// A first launch of the application on a clean settings folder: the setup window opens by itself,
// prepares the formatter model, and "Get Started" finishes the setup for the launches after it. Then
// the launches a user meets, over the real shell and a hub on 127.0.0.1: which window shows, what its
// speech section and formatter section say, and that the speech section agrees with the disk as
// `sorvano-models installed` reads it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <sstream>

#include "Coordinator/AppState.hpp"
#include "EventLoop.hpp"
#include "GeneratedModels.hpp"
#include "LoopbackServer.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Models/ModelManager.hpp"
#include "Net/Sha256.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsKeys.hpp"
#include "Settings/SettingsManager.hpp"
#include "TestSupport.hpp"
#include "Views/Setup/FormatterAutoDownloadSection.hpp"
#include "Views/Setup/ModelDownloadSection.hpp"
#include "Views/Setup/OnboardingView.hpp"
#include "Views/Setup/OnboardingWindowController.hpp"
#include "Views/Setup/SetupWidgets.hpp"
#include "app/Shell/AppDelegate.hpp"

namespace sorvano {
namespace {

// Runs two launches over one settings file. The first must open setup, let Get Started finish it
// and store the result. The second reads only that file and must decide not to show the window.
TEST(SetupFirstLaunch, TheWindowOpensAndGetStartedFinishesTheSetup) {
    test::TempDir dir;
    // Every folder the application reads or writes lives under the temporary directory, and the
    // hub points at a local port so no model request leaves the machine.
    const EnvironmentMap environment{{"HOME", (dir / "home").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                     {"HF_ENDPOINT", "http://127.0.0.1:9"}};
    // QSettingsUserDefaults writes here, under the XDG_CONFIG_HOME given above, and the second
    // launch reads the same file.
    const auto settingsFile = dir / "config" / "Sorvano" / "Sorvano.conf";
    // The speech model's files are in place (their content does not matter to the window), so
    // nothing is downloaded.
    const auto folder = dir / "data" / "Sorvano" / "Models" / std::string(kDefaultParakeetModelId);
    std::filesystem::create_directories(folder);
    const ModelInfo parakeet = defaultModelRegistry().front();
    // Each temporary ofstream creates an empty file under the model's expected filename and closes
    // it at once.
    for (const auto& file : parakeet.fileInfos) std::ofstream(folder / file.filename);

    {
        // The first delegate lives in its own block, so it is destroyed before the stored settings
        // are read back and the next launch starts.
        AppDelegate delegate(std::make_shared<QSettingsUserDefaults>(settingsFile), environment);
        delegate.applicationDidFinishLaunching();
        OnboardingWindowController& setup = delegate.onboardingWindowController();
        // The toolkit's own waiting checks only return from a failing test: gtest must see it.
        ASSERT_TRUE(test::processEventsUntil([&] { return setup.window() && setup.window()->isVisible(); }));
        QPointer<OnboardingView> window(setup.window());
        EXPECT_EQ(window->windowTitle(), "Sorvano Setup");
        // The formatter model is prepared by itself: its ready marker is written.
        ASSERT_TRUE(test::processEventsUntil([&] { return window->getStartedButton()->isEnabled(); }));
        QTest::mouseClick(window->getStartedButton(), Qt::LeftButton);
        // The click closes setup: the controller drops its window, and formatting is switched on.
        EXPECT_EQ(setup.window(), nullptr);
        EXPECT_TRUE(delegate.settingsManager().aiFormattingEnabled());
        delegate.applicationWillTerminate();
    }

    // Both hasCompletedOnboarding and a formatter model id must be in the file, because the next
    // launch knows only the file.
    QSettingsUserDefaults stored(settingsFile);
    EXPECT_EQ(stored.boolValue(SettingsKeys::hasCompletedOnboarding), true);
    EXPECT_TRUE(stored.stringValue(SettingsKeys::formatterModelId).has_value());

    AppDelegate nextLaunch(std::make_shared<QSettingsUserDefaults>(settingsFile), environment);
    // The spy is connected before the launch so that a showDecided emitted inside
    // applicationDidFinishLaunching is not missed.
    QSignalSpy decided(&nextLaunch.onboardingWindowController(), &OnboardingWindowController::showDecided);
    nextLaunch.applicationDidFinishLaunching();
    ASSERT_TRUE(decided.wait(10000));
    EXPECT_FALSE(decided.front().at(0).toBool()) << "set up, and the model is there";
    nextLaunch.applicationWillTerminate();
}

// sha256OfFile works on a path, so the bytes go through a scratch file that is removed with the
// TempDir.
std::string sha256Of(const std::string& bytes) {
    test::TempDir dir;
    std::ofstream(dir / "bytes", std::ios::binary) << bytes;
    return net::sha256OfFile(dir / "bytes");
}

/// A Parakeet model of two small files at the test hub, under the catalogue's own id and name.
struct TestHub {
    // 4000 bytes of encoder and 6 of vocabulary make 4006, which the speech caption shows as ~4.01
    // kB download.
    const std::string encoder = std::string(4000, 'e');
    const std::string vocabulary = "a\nb\nc\n";
    test::LoopbackServer server;
    // Atomic because the server's handlers count requests on the server's own threads while the
    // test reads the count.
    std::atomic<int> requests{0};

    // Sizes and hashes are taken from the bodies the hub serves, so downloaded files check out
    // against the catalogue.
    ModelInfo parakeet() const {
        ModelInfo model = defaultModelRegistry().front();
        model.huggingFaceRepo = "acme/parakeet";
        model.huggingFaceRevision = "r1";
        model.fileInfos = {{"encoder-model.onnx", encoder.size(), sha256Of(encoder), std::nullopt},
                           {"vocab.txt", vocabulary.size(), sha256Of(vocabulary), std::nullopt}};
        model.sizeBytes = encoder.size() + vocabulary.size();
        return model;
    }
    /// The built-in catalogue with the test's Parakeet in place of the real one.
    std::vector<ModelInfo> catalogue() const {
        std::vector<ModelInfo> models = defaultModelRegistry();
        // Only the first entry is replaced, the one parakeet() starts from; every other built-in
        // model stays as it is.
        models.front() = parakeet();
        return models;
    }
    /// The same catalogue as `sorvano-models --catalogue` reads it.
    std::string catalogueJSON() const {
        // Written by hand as JSON with the same ids, names, engines and files. The revision is
        // always r1, matching parakeet(), and a model without a repository gets neither a
        // repository nor a revision key.
        std::ostringstream out;
        out << "[";
        const auto models = catalogue();
        for (size_t i = 0; i < models.size(); ++i) {
            const ModelInfo& m = models[i];
            out << (i ? "," : "") << "{\"id\":\"" << m.id << "\",\"name\":\"" << m.name << "\",\"engine\":\""
                << rawValue(m.engineType) << "\"";
            if (m.huggingFaceRepo) out << ",\"repository\":\"" << *m.huggingFaceRepo << "\",\"revision\":\"r1\"";
            out << ",\"files\":[";
            for (size_t f = 0; f < m.fileInfos.size(); ++f)
                out << (f ? "," : "") << "{\"filename\":\"" << m.fileInfos[f].filename
                    << "\",\"sizeBytes\":" << m.fileInfos[f].sizeBytes << ",\"sha256\":\""
                    << m.fileInfos[f].sha256.value_or("") << "\"}";
            out << "]}";
        }
        out << "]";
        return out.str();
    }

    TestHub() {
        const std::string base = "/acme/parakeet/resolve/r1/";
        auto serve = [this](const std::string& body) {
            return [this, body](const httplib::Request& q, httplib::Response& r) {
                ++requests;
                server.serveRange(q, r, body);
            };
        };
        server.server().Get(base + "encoder-model.onnx", serve(encoder));
        server.server().Get(base + "vocab.txt", serve(vocabulary));
        server.start();
    }
};

// One launch. The fields up to engineMissing set up the profile, network and interpreter; the rest
// say what the window must show once settled.
struct LaunchCase {
    const char* name;
    bool online;
    bool setupCompleted;
    const char* selected;  // null: never chosen
    bool parakeetOnDisk;
    bool whisperOnDisk;
    bool engineMissing;
    // What the user meets.
    bool windowShown;
    const char* speechCaption;  // once the section has settled
    bool speechCheckMark;
    const char* errorStart;  // null: no error line
};

// gtest calls this to print a parameter, so failures name the case instead of dumping its bytes.
void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

// Take the offline clean profile: the hub is hub.invalid, so Parakeet stays a 4006-byte (~4.01 kB)
// download with no check mark, and the error line must name the unreachable host. A Whisper model
// that is selected, installed and set up shows no window at all.
const LaunchCase kLaunches[] = {
    {"clean profile online", true, false, nullptr, false, false, false, true,
     "Parakeet TDT 0.6B \u2014 installed", true, nullptr},
    {"clean profile offline", false, false, nullptr, false, false, false, true,
     "Parakeet TDT 0.6B \u2014 ~4.01 kB download", false, "No network connection: could not reach hub.invalid. "},
    {"Whisper selected and installed", true, true, "susurra-base", false, true, false, false, nullptr, false, nullptr},
    {"Whisper selected and installed, setup unfinished", true, false, "susurra-base", false, true, false, true,
     "Susurra Base \u2014 installed", true, nullptr},
    {"Parakeet deleted after setup", true, true, nullptr, false, false, false, true,
     "Parakeet TDT 0.6B \u2014 installed", true, nullptr},
    {"formatter engine missing", true, false, nullptr, true, false, true, true, "Parakeet TDT 0.6B \u2014 installed",
     true, nullptr},
};

class FirstLaunch : public ::testing::TestWithParam<LaunchCase> {};

// Builds the case's models folder, interpreter, environment and stored settings, launches, and
// checks the show decision. For a shown window it waits until settled, then compares the speech
// and formatter sections with the case and with what sorvano-models reads from disk.
TEST_P(FirstLaunch, TheWindowAndItsCaptionsSayWhatIsOnDisk) {
    const LaunchCase& c = GetParam();
    // The disk check runs the separate sorvano-models tool, so the test is skipped when that tool
    // has not been built.
    if (!test::toolBuilt("sorvano-models")) GTEST_SKIP() << "sorvano-models is not built";
    test::TempDir dir;
    TestHub hub;
    const auto models = dir / "data" / "Sorvano" / "Models";
    std::filesystem::create_directories(models);
    // The Parakeet files carry the hub's exact bytes, so they match the catalogue's sizes and
    // hashes.
    if (c.parakeetOnDisk) {
        std::filesystem::create_directories(models / std::string(kDefaultParakeetModelId));
        std::ofstream(models / std::string(kDefaultParakeetModelId) / "encoder-model.onnx") << hub.encoder;
        std::ofstream(models / std::string(kDefaultParakeetModelId) / "vocab.txt") << hub.vocabulary;
    }
    if (c.whisperOnDisk) {
        std::filesystem::create_directories(models / "susurra-base");
        std::ofstream(models / "susurra-base" / "ggml-base.bin") << "ggml";
    }
    // A stand-in interpreter whose module probe answers as the case wants.
    const auto python = dir / (c.engineMissing ? "python-nomlx" : "python");
    // The same fixture script is copied in every case; only the name it is copied under changes
    // with engineMissing.
    std::filesystem::copy_file(test::fixturesDir() / "mlx_stub_python.sh", python);
    ::chmod(python.c_str(), 0755);
    const EnvironmentMap environment{{"HOME", (dir / "home").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                     {"SORVANO_MLX_PYTHON", python.string()},
                                     // .invalid never resolves.
                                     {"HF_ENDPOINT", c.online ? hub.server.url("/") : "http://hub.invalid/"}};
    auto defaults = std::make_shared<QSettingsUserDefaults>(dir / "config" / "Sorvano" / "Sorvano.conf");
    if (c.setupCompleted) defaults->set(SettingsKeys::hasCompletedOnboarding, true);
    if (c.selected) defaults->set(SettingsKeys::selectedModelId, std::string(c.selected));

    AppDelegateOptions options;
    // The catalogue swap makes the model manager fetch the test's Parakeet from the loopback hub,
    // and the empty pause returns at once, so waits between attempts cost nothing.
    options.adjustModelManager = [&hub](ModelManagerOptions& models) {
        models.catalogue = hub.catalogue();
        models.pause = [](std::chrono::seconds, std::stop_token) {};
    };
    AppDelegate delegate(defaults, environment, options);
    // Connected before the launch, since the decision can be emitted during
    // applicationDidFinishLaunching.
    QSignalSpy decided(&delegate.onboardingWindowController(), &OnboardingWindowController::showDecided);
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(decided.wait(10000));
    ASSERT_EQ(decided.front().at(0).toBool(), c.windowShown);

    // A case that never chose a model means the default Parakeet id.
    const std::string selected = c.selected ? c.selected : std::string(kDefaultParakeetModelId);
    std::ofstream(dir / "catalogue.json") << hub.catalogueJSON();
    // Runs sorvano-models installed with the same data and home folders, and counts the model as
    // installed only if one output line is exactly its id.
    auto installedOnDisk = [&] {
        const auto run = test::runTool("sorvano-models", "installed --catalogue '" + (dir / "catalogue.json").string() + "'",
                                       "env XDG_DATA_HOME='" + (dir / "data").string() + "' HOME='" +
                                           (dir / "home").string() + "' ");
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            if (line == selected) return true;
        return false;
    };

    // A user who is set up, with the model present, gets no window; the app state has models, the
    // disk agrees, and the hub sees no requests.
    if (!c.windowShown) {
        EXPECT_EQ(delegate.onboardingWindowController().window(), nullptr);
        EXPECT_TRUE(delegate.appState().modelsAvailable());
        EXPECT_TRUE(installedOnDisk());
        EXPECT_EQ(hub.requests.load(), 0) << "nothing is downloaded for a user who is set up";
        delegate.applicationWillTerminate();
        return;
    }
    OnboardingView* window = delegate.onboardingWindowController().window();
    ASSERT_NE(window, nullptr);
    ModelDownloadSection& speech = *window->speechSection();
    // Settled: no download runs, and a present speech model has its formatter section ready.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return !delegate.appState().isDownloadingModels() &&
               (!delegate.appState().modelsAvailable() || window->formatterSection()->state().isReady);
    }));
    EXPECT_EQ(speech.captionLabel()->text().toStdString(), c.speechCaption);
    EXPECT_EQ(speech.checkMark()->isVisible(), c.speechCheckMark);
    EXPECT_EQ(speech.errorLine()->isVisible(), c.errorStart != nullptr);
    if (c.errorStart)
        EXPECT_TRUE(speech.errorLine()->text().startsWith(c.errorStart)) << speech.errorLine()->text().toStdString();
    // Whatever the case expects, the caption's "installed" must agree with the separate tool's
    // view of the disk.
    const bool captionSaysInstalled = speech.captionLabel()->text().endsWith("installed");
    EXPECT_EQ(captionSaysInstalled, installedOnDisk()) << "the caption and the disk agree";
    // Offline cases, and cases whose model was already on disk, must make no requests to the hub.
    if (!c.online || c.parakeetOnDisk || c.whisperOnDisk)
        EXPECT_EQ(hub.requests.load(), 0) << "nothing fetched that was already there";

    // The formatter section matters only with a speech model present. Its engine line shows
    // exactly when the interpreter lacks the engine, and then the status stops at "downloaded"
    // instead of "ready".
    if (delegate.appState().modelsAvailable()) {
        FormatterAutoDownloadSection& formatter = *window->formatterSection();
        EXPECT_TRUE(test::processEventsUntil([&] { return formatter.engineLabel()->isVisible() == c.engineMissing; }));
        // Nothing calls ready what cannot run.
        EXPECT_EQ(formatter.statusLabel()->text().toStdString(),
                  c.engineMissing ? "AI formatting model downloaded" : "AI formatting is ready");
        EXPECT_EQ(formatter.checkMark()->isVisible(), !c.engineMissing);
        if (c.engineMissing)
            EXPECT_LT(formatter.engineLabel()->mapTo(window, QPoint()).y(),
                      formatter.statusLabel()->mapTo(window, QPoint()).y())
                << "the engine's line is read first";
        EXPECT_TRUE(window->getStartedButton()->isEnabled());
    } else {
        // Without a speech model, Get Started stays disabled.
        EXPECT_FALSE(window->getStartedButton()->isEnabled());
    }
    delegate.applicationWillTerminate();
}

// The setup window and the panel follow the models folder while they are open, as the Model page
// does: a model copied in by hand (offline, its download failed) counts at once, and one removed by
// hand no longer does.
TEST(SetupFirstLaunch, TheWindowAndThePanelFollowTheModelsFolder) {
    // The hub is unreachable from the start, so the first download fails. Models are then copied
    // in and removed by hand while the window and the panel stay open.
    if (!test::toolBuilt("sorvano-models")) GTEST_SKIP() << "sorvano-models is not built";
    test::TempDir dir;
    TestHub hub;
    const auto folder = dir / "data" / "Sorvano" / "Models" / std::string(kDefaultParakeetModelId);
    const EnvironmentMap environment{{"HOME", (dir / "home").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                     {"HF_ENDPOINT", "http://hub.invalid/"}};
    AppDelegateOptions options;
    options.adjustModelManager = [&hub](ModelManagerOptions& models) {
        models.catalogue = hub.catalogue();
        models.pause = [](std::chrono::seconds, std::stop_token) {};
    };
    AppDelegate delegate(std::make_shared<QSettingsUserDefaults>(dir / "config" / "Sorvano" / "Sorvano.conf"),
                         environment, options);
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(test::processEventsUntil([&] { return delegate.onboardingWindowController().window() != nullptr; }));
    OnboardingView& window = *delegate.onboardingWindowController().window();
    ModelDownloadSection& speech = *window.speechSection();
    // Waits until the failed download has settled with its error line showing, before the disk is
    // changed.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return speech.errorLine()->isVisible() && !delegate.appState().isDownloadingModels(); }));
    EXPECT_EQ(delegate.appState().statusText(), "No speech model");
    std::ofstream(dir / "catalogue.json") << hub.catalogueJSON();
    auto installedOnDisk = [&] {
        const auto run = test::runTool("sorvano-models", "installed --catalogue '" + (dir / "catalogue.json").string() + "'",
                                       "env XDG_DATA_HOME='" + (dir / "data").string() + "' HOME='" +
                                           (dir / "home").string() + "' ");
        // Unlike the parameterised test's check, this one looks for the id anywhere in the output.
        return run.out.find(std::string(kDefaultParakeetModelId)) != std::string::npos;
    };

    // Copied in by hand, under the catalogue's names: a model the pipeline loads.
    std::filesystem::create_directories(folder);
    // Real test model files, renamed to the catalogue's filenames, so the pipeline can load them
    // and the panel can reach Ready.
    std::filesystem::copy_file(test::model("encoder.onnx"), folder / "encoder-model.onnx");
    std::filesystem::copy_file(test::model("script_s1.onnx"), folder / "decoder_joint-model.onnx");
    std::filesystem::copy_file(test::model("vocabulary.txt"), folder / "vocab.txt");
    ASSERT_TRUE(installedOnDisk());
    EXPECT_TRUE(test::processEventsUntil([&] { return speech.checkMark()->isVisible(); })) << "the window sees the model";
    EXPECT_EQ(speech.captionLabel()->text().toStdString(), "Parakeet TDT 0.6B \u2014 installed");
    EXPECT_FALSE(speech.errorLine()->isVisible()) << "the failed download's error no longer applies";
    EXPECT_FALSE(speech.downloadButton()->isVisible());
    EXPECT_TRUE(test::processEventsUntil([&] { return delegate.appState().statusText() == "Ready"; }))
        << "the panel says " << delegate.appState().statusText() << ": "
        << delegate.appState().errorMessage().value_or("");

    // Removed by hand: the window no longer offers to finish a setup without a model.
    std::filesystem::remove_all(folder);
    // The tool must agree that the model is gone before the window is checked.
    ASSERT_FALSE(installedOnDisk());
    EXPECT_TRUE(test::processEventsUntil([&] { return !speech.checkMark()->isVisible(); })) << "the window sees it gone";
    // The caption falls back to the catalogue's download size: 4006 bytes, shown as ~4.01 kB.
    EXPECT_EQ(speech.captionLabel()->text().toStdString(), "Parakeet TDT 0.6B \u2014 ~4.01 kB download");
    EXPECT_TRUE(speech.downloadButton()->isVisible());
    EXPECT_FALSE(window.getStartedButton()->isEnabled());
    // The hub is never reached, because the environment points at hub.invalid throughout.
    EXPECT_EQ(hub.requests.load(), 0);
    delegate.applicationWillTerminate();
}

// Keeps only the letters and digits of each case name, since gtest test names allow no spaces or
// commas. For example, "clean profile online" becomes cleanprofileonline.
INSTANTIATE_TEST_SUITE_P(Launches, FirstLaunch, ::testing::ValuesIn(kLaunches), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
});

}  // namespace
}  // namespace sorvano
