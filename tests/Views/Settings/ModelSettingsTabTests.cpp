/*
 * Tests the Model settings page, mostly over the fixture's scripted model service, and in
 * ModelsFolderPage over a real ModelManager on a temporary models folder. control() reduces each
 * row's state area to one word, so the tests can check which action a row offers for each mix of
 * selected, installed and downloading. The download tests start jobs through the page and finish
 * them by hand on the fixture's job list. They then check refreshes, alerts and the service's
 * cancelled and deleted lists. The folder tests copy files in or remove them as a user would, and
 * check the page picks this up on reshowing or while open.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "Models/ModelManager.hpp"
#include "SettingsFixture.hpp"
#include "Shared/Files.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/Settings/ModelSettingsTab.hpp"

namespace sorvano {
namespace {
using test::buttonNamed;

// Builds the page over the fixture's settings and model service and shows it, so each test starts
// with the rows built.
struct ModelPage {
    explicit ModelPage(test::SettingsFixture& fixture) : page(fixture.settings, fixture.models) {
        page.resize(470, 560);
        page.show();
    }
    // The row for id must exist: the result of modelRow is used without a check.
    QWidget* state(const std::string& id) const { return page.modelRow(id)->findChild<QWidget*>("state"); }
    /// What the row offers: "Active", "Cancel", "Select", "Download".
    QString control(const std::string& id) const {
        // Checked in order: a badge gives its own text, a progress bar means "Cancel", otherwise
        // the first push button's text. The result is empty when the area holds none of these.
        QWidget* box = state(id);
        if (auto* badge = box->findChild<FrostBadge*>()) return badge->text();
        if (box->findChild<QProgressBar*>()) return "Cancel";
        for (QPushButton* button : box->findChildren<QPushButton*>()) return button->text();
        return {};
    }
    ModelSettingsTab page;
};

// Registry ids used throughout; each row is looked up by its id.
constexpr const char* kParakeet = "parakeet-tdt-0.6b";
constexpr const char* kSmall = "susurra-small";

TEST(ModelSettingsTab, EachRowOffersWhatItsStateAllows) {
    // selected decides whether kSmall or kParakeet is the selected model; installed and progress
    // apply to kSmall only.
    struct Case {
        const char* name;
        bool selected, installed;
        std::optional<double> progress;
        const char* control;
    };
    const Case cases[] = {
        {"selected and installed", true, true, std::nullopt, "Active"},
        {"selected, not installed", true, false, std::nullopt, "Download"},
        {"selected and downloading", true, false, 0.4, "Cancel"},
        {"installed", false, true, std::nullopt, "Select"},
        {"installed, downloading again", false, true, 0.1, "Cancel"},
        {"available", false, false, std::nullopt, "Download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SettingsFixture fixture;
        fixture.settings.setSelectedModelId(c.selected ? kSmall : kParakeet);
        if (c.installed) fixture.models.setInstalledModelIds({kSmall});
        if (c.progress) fixture.models.setDownloadProgress({{kSmall, *c.progress}});
        ModelPage model(fixture);
        EXPECT_EQ(model.control(kSmall), c.control);
        // The check-mark label exists for every installed row, whatever control it offers.
        EXPECT_EQ(model.page.modelRow(kSmall)->findChild<QLabel*>("installed") != nullptr, c.installed)
            << "the check mark shows in every installed state";
        if (c.progress)
            EXPECT_EQ(model.state(kSmall)->findChild<QProgressBar*>()->value(), int(*c.progress * 1000));
        // Only the selectable row must offer a delete button.
        if (std::string(c.control) == "Select")
            EXPECT_NE(buttonNamed(model.state(kSmall), "Delete model Susurra Small"), nullptr);
    }
}

/// The Model page over a real model manager on a models folder of its own, which the test fills and
/// empties by hand as a user would.
class ModelsFolderPage : public ::testing::Test {
protected:
    // The small model is selected, so the Parakeet row offers Download or Select, never Active.
    ModelsFolderPage() { fixture.settings.setSelectedModelId(kSmall); }

    // Built on first use, with its own models folder in the temporary folder and an empty
    // environment, so a test can call followFolderChanges before the page exists.
    ModelManager& models() {
        if (!models_) {
            ModelManagerOptions options;
            options.modelsDirectory = folder / "Models";
            options.environment = {};
            models_ = std::make_unique<ModelManager>(options, QtMainThreadExecutor::shared());
        }
        return *models_;
    }
    // Also built on first use, after models(), since the tab takes the manager in its constructor.
    ModelSettingsTab& page() {
        if (!page_) page_ = std::make_unique<ModelSettingsTab>(fixture.settings, models());
        return *page_;
    }
    /// What the Parakeet row offers ("Download", "Select").
    QString control() {
        // Returns the first button's text in Parakeet's state area, or an empty string if it has
        // none.
        for (QPushButton* button : page().modelRow(kParakeet)->findChild<QWidget*>("state")->findChildren<QPushButton*>())
            return button->text();
        return QString();
    }
    // Writes a one-byte file for each file the registry lists for Parakeet; the tests below then
    // see the row offer Select.
    void copyParakeetIn() {
        std::filesystem::create_directories(folder / "Models" / kParakeet);
        for (const auto& model : models().availableModels())
            if (model.id == kParakeet)
                for (const auto& file : model.fileInfos)
                    writeFileAtomically(folder / "Models" / kParakeet / file.filename, "x");
    }

    // Declared before the two pointers, so the page is destroyed first, then the manager, and only
    // then the temporary folder and the fixture.
    test::SettingsFixture fixture;
    test::TempDir folder;

private:
    std::unique_ptr<ModelManager> models_;
    std::unique_ptr<ModelSettingsTab> page_;
};

// A model copied into the models folder by hand shows as installed when the page is shown again.
TEST_F(ModelsFolderPage, AModelCopiedInByHandIsSelectableWhenThePageShowsAgain) {
    page().show();
    ASSERT_EQ(control(), "Download");
    copyParakeetIn();
    // Hiding and showing again makes the page look at the folder anew.
    page().hide();
    page().show();
    EXPECT_EQ(control(), "Select");
}

// With the folder followed, a model copied in shows while the page stays open; a model removed by
// hand goes the same way.
TEST_F(ModelsFolderPage, AModelCopiedInOrRemovedByHandShowsWhileThePageIsOpen) {
    models().followFolderChanges();
    page().show();
    // Polls until the Parakeet control reads text, running events in waits of 50 ms for up to 20
    // seconds, and returns whether it got there.
    const auto shows = [&](const QString& text) {
        QDeadlineTimer deadline(20000);  // a bound for a busy machine, not a timing
        while (control() != text && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return control() == text;
    };
    ASSERT_EQ(control(), "Download");
    copyParakeetIn();
    EXPECT_TRUE(shows("Select")) << control().toStdString();
    // Removing the folder by hand must take the row back to Download while the page stays open.
    std::filesystem::remove_all(folder / "Models" / kParakeet);
    EXPECT_TRUE(shows("Download")) << control().toStdString();
}

TEST(ModelSettingsTab, RowsShowEngineSizeAndLanguages) {
    test::SettingsFixture fixture;
    ModelPage model(fixture);
    // Each row lists its shown texts, which must include the engine, and for the small model also
    // its size and languages.
    const QStringList parakeet = test::shownTexts(model.page.modelRow(kParakeet));
    EXPECT_TRUE(parakeet.contains("ONNX")) << parakeet.join("|").toStdString();
    const QStringList small = test::shownTexts(model.page.modelRow(kSmall));
    EXPECT_TRUE(small.contains("GGML")) << small.join("|").toStdString();
    EXPECT_TRUE(small.contains("488 MB")) << small.join("|").toStdString();
    EXPECT_TRUE(small.contains("English, Multilingual"));
}

TEST(ModelSettingsTab, DownloadStartsOneJobAndSucceedsOrFailsVisibly) {
    test::SettingsFixture fixture;
    ModelPage model(fixture);
    QPushButton* download = buttonNamed<QPushButton>(model.state(kSmall), "Download Susurra Small");
    ASSERT_NE(download, nullptr);
    QTest::mouseClick(download, Qt::LeftButton);
    // Pressed again before the service publishes progress: still one transfer.
    model.page.download(kSmall);
    ASSERT_EQ(fixture.models.jobs.size(), 1u);
    // The button stays disabled while the job is pending.
    EXPECT_FALSE(buttonNamed<QPushButton>(model.state(kSmall), "Download Susurra Small")->isEnabled());

    const int refreshesBefore = fixture.models.refreshes;
    // A successful finish refreshes the service once and clears the page's record of the download.
    fixture.models.jobs[0]->finish(ModelDownloadJob::Outcome::succeeded);
    EXPECT_EQ(fixture.models.refreshes, refreshesBefore + 1);
    EXPECT_FALSE(model.page.hasDownload(kSmall));

    model.page.download(kSmall);
    ASSERT_EQ(fixture.models.jobs.size(), 2u);
    // A failure shows an alert titled "Error" with the job's message and enables the button again.
    fixture.models.jobs[1]->finish(ModelDownloadJob::Outcome::failed, "Checksum mismatch for encoder.bin");
    ASSERT_NE(model.page.errorAlert(), nullptr);
    EXPECT_EQ(model.page.errorAlert()->windowTitle(), "Error");
    EXPECT_EQ(model.page.errorAlert()->text(), "Checksum mismatch for encoder.bin");
    EXPECT_TRUE(buttonNamed<QPushButton>(model.state(kSmall), "Download Susurra Small")->isEnabled());
}

TEST(ModelSettingsTab, CancelStopsTheDownloadWithoutAnAlert) {
    test::SettingsFixture fixture;
    ModelPage model(fixture);
    model.page.download(kSmall);
    // Once progress is published, the row shows the progress bar and the cancel button.
    fixture.models.setDownloadProgress({{kSmall, 0.2}});
    QTest::mouseClick(buttonNamed<QPushButton>(model.state(kSmall), "Cancel download of Susurra Small"), Qt::LeftButton);
    ASSERT_EQ(fixture.models.jobs.size(), 1u);
    // A cancelled outcome raises no alert.
    fixture.models.jobs[0]->finish(ModelDownloadJob::Outcome::cancelled);
    EXPECT_EQ(model.page.errorAlert(), nullptr);
    EXPECT_NE(std::find(fixture.models.cancelled.begin(), fixture.models.cancelled.end(), kSmall),
              fixture.models.cancelled.end());
}

TEST(ModelSettingsTab, LeavingCancelsOnlyThePagesOwnDownloads) {
    test::SettingsFixture fixture;
    // The setup window fetches Parakeet; this page starts the small Whisper model.
    fixture.models.setDownloadProgress({{kParakeet, 0.5}});
    {
        ModelPage model(fixture);
        EXPECT_EQ(model.control(kParakeet), "Cancel");
        model.page.download(kSmall);
        // Hiding cancels the page's own download at once; the page itself is destroyed at the end
        // of the block.
        model.page.hide();
        EXPECT_FALSE(model.page.hasDownload(kSmall));
    }
    EXPECT_NE(std::find(fixture.models.cancelled.begin(), fixture.models.cancelled.end(), kSmall),
              fixture.models.cancelled.end());
    // Parakeet's download, not started by this page, must stay uncancelled.
    EXPECT_EQ(std::find(fixture.models.cancelled.begin(), fixture.models.cancelled.end(), kParakeet),
              fixture.models.cancelled.end());
}

TEST(ModelSettingsTab, SelectAndDelete) {
    test::SettingsFixture fixture;
    fixture.models.setInstalledModelIds({kParakeet, kSmall});
    ModelPage model(fixture);
    EXPECT_EQ(buttonNamed(model.state(kParakeet), "Delete model Parakeet TDT 0.6B"), nullptr)
        << "the active model offers no delete";
    // Selecting the small model moves Active to it and turns Parakeet's row into Select, which
    // then offers delete.
    QTest::mouseClick(buttonNamed<QPushButton>(model.state(kSmall), "Select Susurra Small"), Qt::LeftButton);
    EXPECT_EQ(fixture.settings.selectedModelId(), kSmall);
    EXPECT_EQ(model.control(kSmall), "Active");
    EXPECT_EQ(model.control(kParakeet), "Select");
    // Delete goes through the service, and the row falls back to Download.
    buttonNamed(model.state(kParakeet), "Delete model Parakeet TDT 0.6B")->click();
    EXPECT_EQ(fixture.models.deleted, std::vector<std::string>{kParakeet});
    EXPECT_EQ(model.control(kParakeet), "Download");
}

TEST(ModelSettingsTab, LanguagePickerOnlyWithAMultilingualModelAndAlwaysDisabled) {
    test::SettingsFixture fixture;
    ModelPage model(fixture);
    // With the default registry the picker exists, is shown, stays disabled and holds "en".
    ASSERT_NE(model.page.languagePicker(), nullptr);
    EXPECT_TRUE(test::shownUnder(model.page.languagePicker(), &model.page));
    EXPECT_FALSE(model.page.languagePicker()->isEnabled());
    EXPECT_EQ(model.page.languagePicker()->currentData().toString(), "en");

    auto englishOnly = defaultModelRegistry();
    // Every entry is marked English only, so no model is multilingual and the picker hides.
    for (auto& entry : englishOnly) entry.languages = {"English"};
    fixture.models.setAvailableModels(englishOnly);
    EXPECT_FALSE(test::shownUnder(model.page.languagePicker(), &model.page));
    // An empty registry removes every row, and the picker stays hidden.
    fixture.models.setAvailableModels({});
    EXPECT_EQ(model.page.modelRow(kParakeet), nullptr);
    EXPECT_FALSE(test::shownUnder(model.page.languagePicker(), &model.page));
}

}  // namespace
}  // namespace sorvano
