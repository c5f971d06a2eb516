// The two model sections: the speech model's automatic start, progress, cancel, failure and retry; the
// formatter model prepared once the speech model is there, its failure and retry, the default model
// by physical memory on the real model manager, and the engine line under "ready".

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include "Models/ModelManager.hpp"
#include "ModelTestSupport.hpp"
#include "SetupRig.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
namespace {

using Outcome = ModelDownloadJob::Outcome;
using test::SetupRig;

// Opening the view is enough to start the speech model download, and the section then shows the
// cancel state with no click.
TEST(SetupSpeechModel, TheFirstShowStartsTheDownloadOnceAndCopiesItsProgress) {
    SetupRig rig;
    OnboardingView& view = rig.open();
    ModelDownloadSection& section = rig.speechSection();
    ASSERT_EQ(rig.jobsFor(rig.speech), 1);
    EXPECT_TRUE(rig.appState->isDownloadingModels());
    EXPECT_TRUE(section.cancelButton()->isVisible());
    EXPECT_FALSE(section.downloadButton()->isVisible());
    EXPECT_TRUE(section.progressBar()->isVisible());
    EXPECT_EQ(section.progressLabel()->text(), "Downloading... 0%");
    EXPECT_EQ(section.captionLabel()->text(), "Parakeet TDT 0.6B \u2014 ~2.51 GB download")
        << "the size of the files fetched, from the catalogue";
    // Get Started stays disabled while the speech model is missing.
    EXPECT_FALSE(view.getStartedButton()->isEnabled());
    EXPECT_EQ(view.captionLabel()->text(), "Download the speech model to get started.");

    const struct {
        double progress;
        const char* text;
        int bar;
    } steps[] = {{0.427, "Downloading... 42%", 427}, {0.999, "Downloading... 99%", 999}, {0.05, "Downloading... 5%", 50}};
    for (const auto& step : steps) {
        rig.models->setDownloadProgress({{rig.speech, step.progress}});
        // The new progress shows only after the clock advances by progressInterval.
        EXPECT_NE(section.progressLabel()->text(), step.text) << "copied by the 0.1 s timer, not on every change";
        rig.advance(ModelDownloadSection::progressInterval);
        EXPECT_EQ(section.progressLabel()->text(), step.text);
        EXPECT_EQ(section.progressBar()->value(), step.bar);
    }
    // An empty progress map is not read as zero, so the label keeps the last copied value.
    rig.models->setDownloadProgress({});
    rig.advance(ModelDownloadSection::progressInterval);
    EXPECT_EQ(section.progressLabel()->text(), "Downloading... 5%") << "no entry leaves the progress as it was";
    // None of the progress updates starts another job.
    EXPECT_EQ(rig.jobsFor(rig.speech), 1);
}

TEST(SetupSpeechModel, TheSectionNamesTheSelectedModelAndDropsAnErrorOnceAModelIsInPlace) {
    const std::string whisper = "susurra-large-v3-turbo";
    {
        SCOPED_TRACE("a Whisper user");
        SetupRig rig;
        rig.settings->setSelectedModelId(whisper);
        rig.models->setInstalledModelIds({whisper});
        rig.open();
        EXPECT_EQ(rig.speechSection().captionLabel()->text(), "Susurra Large v3 Turbo \u2014 installed");
        EXPECT_TRUE(rig.speechSection().checkMark()->isVisible());
        // Either no job exists, or none of the jobs is for either speech model.
        EXPECT_TRUE(rig.models->jobs.empty() || rig.jobsFor(rig.speech) + rig.jobsFor(whisper) == 0)
            << "nothing to download";
    }
    SetupRig rig;
    rig.open();
    ModelDownloadSection& section = rig.speechSection();
    // A failure of the running job shows the error line but keeps the caption of the model to be
    // downloaded.
    rig.lastJob()->finish(Outcome::failed, "No network connection: could not reach huggingface.co.");
    rig.pump();
    ASSERT_TRUE(section.errorLine()->isVisible());
    EXPECT_EQ(section.captionLabel()->text(), "Parakeet TDT 0.6B \u2014 ~2.51 GB download");

    // Choosing an installed Whisper model in the settings: the section is about that model now.
    rig.models->setInstalledModelIds({whisper});
    rig.settings->setSelectedModelId(whisper);
    rig.pump();
    EXPECT_TRUE(rig.appState->modelsAvailable());
    EXPECT_EQ(section.captionLabel()->text(), "Susurra Large v3 Turbo \u2014 installed");
    // Moving to a model that is present clears the earlier error and hides Retry.
    EXPECT_FALSE(section.errorLine()->isVisible()) << "the error about Parakeet no longer applies";
    EXPECT_FALSE(section.retryButton()->isVisible());

    // Back to Parakeet, which is still missing; then its files arrive by another way.
    rig.settings->setSelectedModelId(rig.speech);
    rig.pump();
    EXPECT_FALSE(rig.appState->modelsAvailable());
    EXPECT_TRUE(section.downloadButton()->isVisible());
    QTest::mouseClick(section.downloadButton(), Qt::LeftButton);
    rig.lastJob()->finish(Outcome::failed, "No network connection: could not reach huggingface.co.");
    rig.pump();
    ASSERT_TRUE(section.errorLine()->isVisible());
    // The files turn up without a job: the manager reports the default files and the app state
    // reports models available.
    rig.models->defaultFilesAvailable = true;
    rig.appState->setModelsAvailable(true);
    rig.pump();
    EXPECT_EQ(section.captionLabel()->text(), "Parakeet TDT 0.6B \u2014 installed");
    EXPECT_TRUE(section.checkMark()->isVisible());
    EXPECT_FALSE(section.errorLine()->isVisible());
    // The error is also cleared in the app state, not only hidden in the section.
    EXPECT_EQ(rig.appState->modelDownloadError(), std::nullopt);
}

TEST(SetupSpeechModel, CancelAndFailureAreNotFollowedByARestart) {
    // One pass runs with a cancel and one with a failure; both must end in the same idle state
    // with no new job.
    for (const bool failure : {false, true}) {
        SCOPED_TRACE(failure ? "failure" : "cancel");
        SetupRig rig;
        OnboardingView& view = rig.open();
        ModelDownloadSection& section = rig.speechSection();
        auto job = rig.lastJob();
        rig.models->setDownloadProgress({{rig.speech, 0.3}});
        // 0.1 s is the time one copy of the progress takes in the first test, so 0.3 is shown
        // before the job ends.
        rig.advance(0.1);
        if (failure) {
            job->finish(Outcome::failed, "The network connection was lost.");
        } else {
            QTest::mouseClick(section.cancelButton(), Qt::LeftButton);
            // A click on Cancel asks the manager to cancel, and the job then finishes as
            // cancelled.
            EXPECT_TRUE(rig.cancelledDownload(rig.speech));
            job->finish(Outcome::cancelled);
        }
        rig.pump();
        EXPECT_FALSE(rig.appState->isDownloadingModels());
        EXPECT_TRUE(section.downloadButton()->isVisible());
        EXPECT_FALSE(section.cancelButton()->isVisible());
        EXPECT_FALSE(section.progressBar()->isVisible());
        EXPECT_FALSE(section.progressLabel()->isVisible());
        EXPECT_FALSE(section.isCopyingProgress());
        EXPECT_EQ(section.errorLine()->isVisible(), failure);
        EXPECT_EQ(section.retryButton()->isVisible(), failure);
        // A cancel resets the progress to 0, while after a failure the progress is kept, as the
        // next test shows with 0.6.
        if (!failure) EXPECT_EQ(rig.appState->modelDownloadProgress(), 0);

        // Hiding and showing the view again must not count as a first show.
        view.hide();
        view.show();
        rig.pump();
        EXPECT_EQ(rig.jobsFor(rig.speech), 1) << "the section shown again starts nothing by itself";
    }
}

TEST(SetupSpeechModel, AFailureShowsItsWholeTextSelectableAndRetryStartsAgainFromZero) {
    SetupRig rig;
    rig.open();
    ModelDownloadSection& section = rig.speechSection();
    rig.models->setDownloadProgress({{rig.speech, 0.6}});
    rig.advance(0.1);
    // The message is repeated three times and its trailing space trimmed, making it long enough to
    // wrap over several lines.
    const QString error = QString("The connection to huggingface.co broke off. Downloading "
                                  "parakeet-tdt-0.6b/encoder-model.onnx.data failed. ")
                              .repeated(3)
                              .trimmed();
    rig.lastJob()->finish(Outcome::failed, error);
    rig.pump();

    QLabel* text = section.errorLine()->label();
    EXPECT_EQ(text->text(), error) << "nothing cut off";
    EXPECT_TRUE(text->wordWrap());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse) << "the text can be copied";
    // The label is at least three font lines tall, so the wrapped text is shown whole and not
    // elided.
    EXPECT_GE(text->height(), 3 * text->fontMetrics().height()) << "as many lines as the text needs";
    EXPECT_EQ(text->palette().color(QPalette::WindowText), frostInk(FrostInk::red, section.palette()));
    EXPECT_GT(section.retryButton()->y(), section.errorLine()->y()) << "Retry sits below the error";
    EXPECT_EQ(rig.appState->modelDownloadProgress(), 0.6) << "kept, and hidden";

    QTest::mouseClick(section.retryButton(), Qt::LeftButton);
    // Retry starts a second job for the same model.
    EXPECT_EQ(rig.jobsFor(rig.speech), 2);
    EXPECT_FALSE(section.errorLine()->isVisible());
    EXPECT_EQ(rig.appState->modelDownloadError(), std::nullopt);
    EXPECT_TRUE(rig.appState->isDownloadingModels());
    // The new download shows 0% and not the kept 0.6.
    EXPECT_EQ(section.progressLabel()->text(), "Downloading... 0%");
}

TEST(SetupSpeechModel, SuccessInstallsAndStartsTheFormatterModel) {
    SetupRig rig;
    OnboardingView& view = rig.open();
    // The formatter section stays hidden until the speech model has been installed.
    EXPECT_FALSE(view.formatterSection()->isVisible()) << "no formatter section without the speech model";
    rig.lastJob()->finish(Outcome::succeeded);
    rig.pump();

    ModelDownloadSection& section = rig.speechSection();
    EXPECT_TRUE(rig.appState->modelsAvailable());
    EXPECT_EQ(rig.appState->modelDownloadProgress(), 1.0);
    EXPECT_EQ(section.captionLabel()->text(), "Parakeet TDT 0.6B \u2014 installed");
    EXPECT_TRUE(section.checkMark()->isVisible());
    EXPECT_FALSE(section.downloadButton()->isVisible());
    EXPECT_FALSE(section.cancelButton()->isVisible());
    // Success makes the manager refresh its view of the installed models at least once.
    EXPECT_GT(rig.models->refreshes, 0);

    EXPECT_TRUE(view.formatterSection()->isVisible());
    // The formatter job starts as soon as the speech model is in place.
    ASSERT_EQ(rig.jobsFor("qwen3-0.6b-4bit"), 1) << "prepared at once, without a click";
    EXPECT_EQ(view.captionLabel()->text(), "Finishing AI formatting setup before you continue.");
    EXPECT_EQ(view.formatterSection()->statusLabel()->text(), "Preparing AI formatter...");
    rig.models->setFormatterDownloadProgress({{"qwen3-0.6b-4bit", 0.01}});
    // Unlike the speech section, the formatter texts follow new progress with no clock advance;
    // 0.01 shows as 1%.
    EXPECT_EQ(view.formatterSection()->statusLabel()->text(), "Setting up AI formatting...");
    EXPECT_EQ(view.formatterSection()->progressLabel()->text(), "Downloading... 1%");

    rig.models->setFormatterDownloadProgress({});
    // The formatter model counts as installed when its job succeeds, which brings the ready state
    // and enables Get Started.
    rig.models->setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    rig.lastJob()->finish(Outcome::succeeded);
    rig.pump();
    EXPECT_EQ(view.formatterSection()->statusLabel()->text(), "AI formatting is ready");
    EXPECT_TRUE(view.formatterSection()->checkMark()->isVisible());
    EXPECT_TRUE(view.getStartedButton()->isEnabled());
    EXPECT_EQ(view.captionLabel()->text(), "You can always change permissions and models later from Settings.");
}

TEST(SetupSpeechModel, BothModelsInPlaceAtOpenStartNothing) {
    SetupRig rig;
    rig.models->defaultFilesAvailable = true;
    rig.models->setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    OnboardingView& view = rig.open();
    // With both models already present, opening the view creates no job at all.
    EXPECT_TRUE(rig.models->jobs.empty());
    EXPECT_EQ(rig.speechSection().captionLabel()->text(), "Parakeet TDT 0.6B \u2014 installed");
    EXPECT_EQ(view.formatterSection()->statusLabel()->text(), "AI formatting is ready");
    EXPECT_TRUE(view.getStartedButton()->isEnabled());
}

TEST(SetupFormatterModel, AFailureAsksForRetryAndRetryStartsAgain) {
    SetupRig rig;
    rig.models->defaultFilesAvailable = true;
    OnboardingView& view = rig.open();
    FormatterAutoDownloadSection& section = rig.formatterSection();
    ASSERT_EQ(rig.jobsFor("qwen3-0.6b-4bit"), 1);
    rig.lastJob()->finish(Outcome::failed, "Could not write the formatter marker: Permission denied");
    rig.pump();

    EXPECT_TRUE(section.errorLine()->isVisible());
    EXPECT_EQ(section.errorLine()->text(), "Could not write the formatter marker: Permission denied");
    EXPECT_TRUE(section.retryButton()->isVisible());
    // After a failure the status text stays at the preparing text, and the error line tells what
    // went wrong.
    EXPECT_EQ(section.statusLabel()->text(), "Preparing AI formatter...");
    EXPECT_FALSE(view.getStartedButton()->isEnabled());
    EXPECT_EQ(view.captionLabel()->text(), "Retry AI formatting setup to continue.");

    QTest::mouseClick(section.retryButton(), Qt::LeftButton);
    // Retry starts a second formatter job.
    EXPECT_EQ(rig.jobsFor("qwen3-0.6b-4bit"), 2);
    EXPECT_FALSE(section.errorLine()->isVisible());
    EXPECT_EQ(view.captionLabel()->text(), "Finishing AI formatting setup before you continue.");

    rig.lastJob()->finish(Outcome::cancelled);
    rig.pump();
    EXPECT_FALSE(section.errorLine()->isVisible()) << "a cancelled preparation shows nothing";
    // A cancelled preparation leaves no error and no formatter task running.
    EXPECT_FALSE(view.hasFormatterTask());
}

TEST(SetupFormatterModel, TheEngineLineAppearsOnlyWhenTheEngineCannotRunTheModel) {
    const std::string model = "qwen3-0.6b-4bit";
    SetupRig rig;
    rig.models->defaultFilesAvailable = true;
    rig.models->setInstalledFormatterModelIds({model});
    OnboardingView& view = rig.open();
    QLabel* line = view.formatterSection()->engineLabel();
    // Until the availability probe answers, the engine line stays hidden.
    EXPECT_FALSE(line->isVisible()) << "no answer yet";
    EXPECT_GT(rig.availability->asked[model], 0) << "the window asks, which starts the probe";

    // A positive answer keeps the line hidden; a negative one shows it with the given reason in
    // the sentence.
    rig.availability->answer(model, {true, ""});
    EXPECT_FALSE(line->isVisible());
    rig.availability->answer(model, {false, "mlx_lm module unavailable"});
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), "AI formatter unavailable: mlx_lm module unavailable. Basic rule-based formatting is used.");
    EXPECT_EQ(view.formatterSection()->statusLabel()->text(), "AI formatting model downloaded")
        << "the model is in place, but nothing calls it ready";
    EXPECT_FALSE(view.formatterSection()->checkMark()->isVisible());
    // Both positions are mapped into the view's coordinates so widgets with different parents can
    // be compared.
    EXPECT_LT(line->mapTo(&view, QPoint()).y(), view.formatterSection()->statusLabel()->mapTo(&view, QPoint()).y())
        << "what cannot run is read before what is ready";
    // Get Started is enabled even though the engine cannot run the model.
    EXPECT_TRUE(view.getStartedButton()->isEnabled());
}

/// A speech model the real manager finds complete on disk, and its formatter preparation for real.
TEST(SetupFormatterModel, TheDefaultModelFollowsPhysicalMemory) {
    const struct {
        uint64_t memory;
        const char* model;
    } cases[] = {{uint64_t{1} << 34, "qwen3-1.7b-4bit"}, {(uint64_t{1} << 34) - 1, "qwen3-0.6b-4bit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        SetupRig rig;
        ModelInfo parakeet = test::hubModel(rig.speech, {{"vocab.txt", "a\nb\n"}});
        ModelManagerOptions options;
        // Both data locations point under the rig's directory, so the real manager finds models
        // there only.
        options.environment = {{"XDG_DATA_HOME", (rig.dir / "data").string()}, {"HOME", (rig.dir / "home").string()}};
        // The hub URL is a loopback port, and the speech model is made complete on disk by the
        // files written below.
        options.hubBaseURL = "http://127.0.0.1:9/";
        options.catalogue = {parakeet};
        // The memory value is captured by copy, so each case's manager sees its own amount.
        options.physicalMemory = [memory = c.memory] { return memory; };
        auto manager = std::make_shared<ModelManager>(options, QtMainThreadExecutor::shared());
        std::filesystem::create_directories(manager->modelsDirectory() / rig.speech);
        // The file written has the same name and contents as the one listed in the catalogue
        // entry, so the manager finds the model complete.
        std::ofstream(manager->modelsDirectory() / rig.speech / "vocab.txt") << "a\nb\n";

        OnboardingViewOptions viewOptions;
        viewOptions.clock = &rig.clock;
        int completions = 0;
        OnboardingView view(rig.appState, manager, rig.permissionManager, rig.settings, [&] { ++completions; },
                            viewOptions);
        view.show();
        // The real preparation runs asynchronously, so the test waits up to 30000 ms for Get
        // Started to be enabled.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.getStartedButton()->isEnabled(); }, 30000));
        EXPECT_TRUE(manager->isFormatterModelAvailable(c.model)) << "its ready marker written";
        QTest::mouseClick(view.getStartedButton(), Qt::LeftButton);
        // The click on Get Started stores the chosen formatter id in the settings and in the
        // defaults, and calls the completion callback once.
        EXPECT_EQ(rig.settings->selectedFormatterModelId(), c.model);
        EXPECT_EQ(rig.defaults->stringValue(SettingsKeys::formatterModelId), c.model);
        EXPECT_EQ(completions, 1);
    }
}

}  // namespace
}  // namespace sorvano
