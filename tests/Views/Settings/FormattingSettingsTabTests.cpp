/*
 * Tests the formatting settings page, built over fixture settings, a fake model manager, the
 * vocabulary, an optional availability probe and a file chooser. The tests cover section order and
 * the mode list, how the post-processing toggle disables dependent controls, and how controls
 * write settings and follow outside changes. The download lifecycle is driven through the fake:
 * its progress map, its recorded jobs finished by hand, and its cancel list. Deletion failures,
 * engine-availability messages and the accessibility of each control are also checked.
 */
#include <gtest/gtest.h>

#include <QAccessible>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include "Gallery.hpp"
#include "SettingsPageFixture.hpp"
#include "Views/Settings/FormatterModelRow.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {
namespace {

using Outcome = ModelDownloadJob::Outcome;
// Ids of two registry formatter models, used as keys into rows, jobs, progress maps and the cancel
// and delete lists.
const std::string small = "qwen3-0.6b-4bit";
const std::string large = "qwen3-1.7b-4bit";

class FormattingPage : public ::testing::Test {
protected:
    // A null availability means no probe; tests that need the engine message pass f.availability.
    std::unique_ptr<FormattingSettingsTab> makePage(FormatterAvailabilityProviding* availability = nullptr) {
        return std::make_unique<FormattingSettingsTab>(f.settings, f.models, f.vocabulary, availability, f.fileChooser);
    }
    test::SettingsPageFixture f;
};

// Every registry formatter model gets a row that is visible on the page.
TEST_F(FormattingPage, FourSectionsInOrder) {
    auto page = makePage();
    for (const auto& model : f.models.formatterModels()) {
        ASSERT_NE(page->formatterRow(model.id), nullptr);
        EXPECT_TRUE(page->formatterRow(model.id)->isVisibleTo(page.get()));
    }
    QStringList titles;
    for (auto* section : page->sections()) titles << section->title()->text();
    EXPECT_EQ(titles, QStringList({"Text Processing", "AI Formatter Model", "Formatting Mode", "Personal Dictionary"}));
    QStringList modes;
    for (int i = 0; i < page->modePicker()->count(); ++i) modes << page->modePicker()->itemText(i);
    EXPECT_EQ(modes, QStringList({"Raw", "Clean", "Email", "Code Comment", "Bullet Points", "Custom Prompt"}));
}

// Non-default values are set first, so the checks after switching off show that values are kept
// and not reset to defaults.
TEST_F(FormattingPage, PostProcessingOffDisablesFourControlsAndKeepsTheirValues) {
    f.settings.setAiFormattingEnabled(true);
    f.settings.setVoiceCommandsEnabled(false);
    f.settings.setCorrectionAutoLearnThreshold(5);
    f.settings.setSelectedFormattingMode(TextFormattingMode::email);
    auto page = makePage();
    page->postProcessingToggle()->click();
    EXPECT_FALSE(f.settings.postProcessingEnabled());
    EXPECT_TRUE(page->postProcessingToggle()->isEnabled());
    for (QWidget* control : std::initializer_list<QWidget*>{page->aiFormattingToggle(), page->voiceCommandsToggle(),
                                                             page->autoLearnStepper(), page->modePicker()})
        EXPECT_FALSE(control->isEnabled()) << control->accessibleName().toStdString();
    EXPECT_TRUE(page->aiFormattingToggle()->isChecked());
    EXPECT_FALSE(page->voiceCommandsToggle()->isChecked());
    EXPECT_EQ(page->autoLearnStepper()->value(), 5);
    EXPECT_EQ(page->modePicker()->currentText(), "Email");
    // Switching post-processing back on enables the dependent controls again.
    page->postProcessingToggle()->click();
    EXPECT_TRUE(page->modePicker()->isEnabled());
}

TEST_F(FormattingPage, ControlsWriteTheirSettings) {
    auto page = makePage();
    page->aiFormattingToggle()->click();
    page->voiceCommandsToggle()->click();
    page->modePicker()->setCurrentIndex(page->modePicker()->findText("Bullet Points"));
    // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the test
    // emits it to act as one.
    emit page->modePicker()->activated(page->modePicker()->currentIndex());
    EXPECT_TRUE(f.settings.aiFormattingEnabled());
    EXPECT_FALSE(f.settings.voiceCommandsEnabled());
    EXPECT_EQ(f.settings.selectedFormattingMode(), TextFormattingMode::bullets);
    // A change made elsewhere shows at once.
    f.settings.setSelectedFormattingMode(TextFormattingMode::code);
    EXPECT_EQ(page->modePicker()->currentText(), "Code Comment");
}

// The default threshold is 3. Four steps down stop at 2, ten steps up stop at 8, and the spin box
// shows the number inside a sentence.
TEST_F(FormattingPage, StepperShowsTheThresholdAndStopsAtTwoAndEight) {
    auto page = makePage();
    QSpinBox* stepper = page->autoLearnStepper();
    EXPECT_EQ(stepper->text(), "Auto-learn dictionary after 3 consistent corrections");
    for (int i = 0; i < 4; ++i) stepper->stepDown();
    EXPECT_EQ(f.settings.correctionAutoLearnThreshold(), 2);
    for (int i = 0; i < 10; ++i) stepper->stepUp();
    EXPECT_EQ(f.settings.correctionAutoLearnThreshold(), 8);
    EXPECT_EQ(stepper->text(), "Auto-learn dictionary after 8 consistent corrections");
}

// The disable button and the badge follow the selected id alone, so a selected model that is not
// installed still gets the badge.
TEST_F(FormattingPage, DisableAIModelFollowsTheSelectionEvenWhenNotInstalled) {
    auto page = makePage();
    EXPECT_TRUE(page->disableModelButton()->isHidden());
    for (const auto& model : f.models.formatterModels())
        EXPECT_EQ(page->formatterRow(model.id)->activeBadge(), nullptr);
    f.settings.setSelectedFormatterModelId(large);  // not installed
    EXPECT_FALSE(page->disableModelButton()->isHidden());
    EXPECT_NE(page->formatterRow(large)->activeBadge(), nullptr);
    page->disableModelButton()->click();
    EXPECT_EQ(f.settings.selectedFormatterModelId(), std::nullopt);
    EXPECT_TRUE(page->disableModelButton()->isHidden());
}

// Clicking download makes one job, and a progress entry puts the row in cancel state. Clearing
// progress, marking the model installed and finishing the job as succeeded selects it, makes its
// row active with delete but no use, and ends the page's download.
TEST_F(FormattingPage, DownloadSelectsItsModelOnSuccess) {
    auto page = makePage();
    page->formatterRow(small)->downloadButton()->click();
    ASSERT_EQ(f.models.jobs.size(), 1u);
    f.models.setFormatterDownloadProgress({{small, 0.01}});
    ASSERT_NE(page->formatterRow(small)->cancelButton(), nullptr);
    f.models.setFormatterDownloadProgress({});
    f.models.setInstalledFormatterModelIds({small});
    f.models.jobs[0]->finish(Outcome::succeeded);
    EXPECT_EQ(f.settings.selectedFormatterModelId(), small);
    FormatterModelRow* row = page->formatterRow(small);
    EXPECT_NE(row->activeBadge(), nullptr);
    EXPECT_EQ(row->useButton(), nullptr);
    EXPECT_NE(row->deleteButton(), nullptr);
    EXPECT_FALSE(page->hasFormatterDownload());
}

// The cancel goes to the fake's list, and a success that arrives afterwards must not select the
// model.
TEST_F(FormattingPage, ADownloadThatReturnsAfterCancelSelectsNothing) {
    auto page = makePage();
    page->startFormatterDownload(small);
    f.models.setFormatterDownloadProgress({{small, 0.01}});
    page->formatterRow(small)->cancelButton()->click();
    EXPECT_EQ(f.models.cancelled, std::vector<std::string>{small});
    // The preparation had already finished when the cancel arrived.
    f.models.jobs[0]->finish(Outcome::succeeded);
    EXPECT_EQ(f.settings.selectedFormatterModelId(), std::nullopt);
}

// Starting the large model while the small one runs cancels the small one. Job 0's late failure
// neither puts an error on its row nor ends tracking of job 1, whose success then selects the
// large model.
TEST_F(FormattingPage, ASecondDownloadCancelsTheFirstWhoseEndingChangesNothing) {
    auto page = makePage();
    page->startFormatterDownload(small);
    page->startFormatterDownload(large);
    EXPECT_EQ(f.models.cancelled, std::vector<std::string>{small});
    f.models.jobs[0]->finish(Outcome::failed, "stale failure");
    EXPECT_EQ(page->formatterRow(small)->errorLabel(), nullptr);
    EXPECT_TRUE(page->hasFormatterDownload());
    f.models.jobs[1]->finish(Outcome::succeeded);
    EXPECT_EQ(f.settings.selectedFormatterModelId(), large);
}

TEST_F(FormattingPage, DownloadErrorShowsOnTheFailingRowAndClearsWhenItRestarts) {
    f.settings.setSelectedFormatterModelId(small);
    f.models.setInstalledFormatterModelIds({small});
    auto page = makePage();
    page->formatterRow(large)->downloadButton()->click();
    // The failure message goes on the large row only, and the existing selection of the small
    // model stays.
    f.models.jobs[0]->finish(Outcome::failed, "Model not found: qwen3-1.7b-4bit");
    ASSERT_NE(page->formatterRow(large)->errorLabel(), nullptr);
    EXPECT_EQ(page->formatterRow(large)->errorLabel()->text(), "Model not found: qwen3-1.7b-4bit");
    EXPECT_EQ(page->formatterRow(small)->errorLabel(), nullptr);
    EXPECT_EQ(f.settings.selectedFormatterModelId(), small);
    // Also with no model selected, the error stays on its row.
    f.settings.setSelectedFormatterModelId(std::nullopt);
    ASSERT_NE(page->formatterRow(large)->errorLabel(), nullptr);
    // Starting the download again clears that row's earlier error.
    page->formatterRow(large)->downloadButton()->click();
    EXPECT_EQ(page->formatterRow(large)->errorLabel(), nullptr);
}

TEST_F(FormattingPage, AFailedDeleteShowsOnItsRowAndKeepsTheSelection) {
    f.settings.setSelectedFormatterModelId(small);
    f.models.setInstalledFormatterModelIds({small, large});
    // The fake refuses to delete the small model with permission denied. The page shows a message
    // containing "cannot remove", keeps the selection, and both models stay installed.
    f.models.formatterDeleteFailures[small] = std::errc::permission_denied;
    auto page = makePage();
    page->formatterRow(small)->deleteButton()->click();
    EXPECT_EQ(f.settings.selectedFormatterModelId(), small);
    ASSERT_NE(page->formatterRow(small)->errorLabel(), nullptr);
    EXPECT_TRUE(page->formatterRow(small)->errorLabel()->text().contains("cannot remove"));
    EXPECT_EQ(f.models.installedFormatterModelIds(), (ModelIdSet{small, large}));

    // Deleting an unselected model leaves the selection; deleting the selected one clears it.
    page->formatterRow(large)->deleteButton()->click();
    EXPECT_EQ(f.settings.selectedFormatterModelId(), small);
    f.models.formatterDeleteFailures.clear();
    page->formatterRow(small)->deleteButton()->click();
    EXPECT_EQ(f.settings.selectedFormatterModelId(), std::nullopt);
    EXPECT_EQ(page->formatterRow(small)->errorLabel(), nullptr);
    // Only the two successful deletions are recorded, in order; the refused first attempt is not.
    EXPECT_EQ(f.models.deleted, (std::vector<std::string>{large, small}));
}

TEST_F(FormattingPage, UseSelectsAnInstalledModel) {
    f.models.setInstalledFormatterModelIds({large});
    auto page = makePage();
    page->formatterRow(large)->useButton()->click();
    EXPECT_EQ(f.settings.selectedFormatterModelId(), large);
}

TEST_F(FormattingPage, SaysWhenTheSelectedReadyModelCannotRun) {
    f.settings.setSelectedFormatterModelId(small);
    f.models.setInstalledFormatterModelIds({small});
    auto page = makePage(&f.availability);
    // Not probed yet: nothing is said until the answer arrives.
    EXPECT_TRUE(page->availabilityLine()->isHidden());
    // Building the page asks the probe about the selected, installed model; GE allows it to ask
    // more than once.
    EXPECT_GE(f.availability.asked[small], 1);
    f.availability.answer(small, {false, "python3 cannot import mlx_lm."});
    EXPECT_FALSE(page->availabilityLine()->isHidden());
    EXPECT_EQ(page->availabilityLine()->text(),
              "AI formatter unavailable: python3 cannot import mlx_lm. Basic rule-based formatting is used.");
    // The row still shows the model as installed and chosen, but nothing calls it active.
    auto badgeText = [&] {
        auto* badge = qobject_cast<QLabel*>(page->formatterRow(small)->activeBadge());
        return badge ? badge->text().toStdString() : std::string("no badge");
    };
    // While the engine is reported unavailable, the badge says Selected instead of Active.
    EXPECT_EQ(badgeText(), "Selected");
    EXPECT_NE(page->formatterRow(small)->deleteButton(), nullptr);
    f.availability.answer(small, {true, ""});
    EXPECT_TRUE(page->availabilityLine()->isHidden());
    EXPECT_EQ(badgeText(), "Active");
    // Without a selected model nothing is said about the engine.
    f.availability.answer(small, {false, "no engine"});
    f.settings.setSelectedFormatterModelId(std::nullopt);
    EXPECT_TRUE(page->availabilityLine()->isHidden());
}

// Hiding the page cancels its running download and forgets it.
TEST_F(FormattingPage, LeavingThePageStopsItsDownload) {
    auto page = makePage();
    page->show();
    page->startFormatterDownload(small);
    page->hide();
    EXPECT_EQ(f.models.cancelled, std::vector<std::string>{small});
    EXPECT_FALSE(page->hasFormatterDownload());
}

// Walks every shown button, combo box, spin box and line edit. A button with no accessible name
// may use its text instead, and each control must accept Tab focus.
TEST_F(FormattingPage, EveryControlHasAnAccessibleNameAndTakesKeyboardFocus) {
    f.models.setInstalledFormatterModelIds({small});
    auto page = makePage();
    for (QWidget* control : page->findChildren<QWidget*>()) {
        if (!test::shownUnder(control, page.get())) continue;
        // The editor inside a spin box or combo box is reached through its owner.
        if (qobject_cast<QAbstractSpinBox*>(control->parent()) || qobject_cast<QComboBox*>(control->parent())) continue;
        if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QComboBox*>(control) &&
            !qobject_cast<QSpinBox*>(control) && !qobject_cast<QLineEdit*>(control))
            continue;
        const QString name = control->accessibleName().isEmpty() && qobject_cast<QAbstractButton*>(control)
                                 ? static_cast<QAbstractButton*>(control)->text()
                                 : control->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << control->metaObject()->className() << " in " << control->parent()->metaObject()->className();
        EXPECT_NE(control->focusPolicy() & Qt::TabFocus, 0) << name.toStdString();
    }
}

TEST_F(FormattingPage, AReaderHearsAListByItsLabelAndItsChoiceAsItsValue) {
    // Applies the light appearance before the combo box's accessible interface is read.
    gallery::applyAppearance(gallery::Appearance::light);
    auto page = makePage();
    QComboBox* mode = page->modePicker();
    ASSERT_NE(mode, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(mode);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::ComboBox);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Mode");
    EXPECT_EQ(accessible->text(QAccessible::Value), mode->currentText());
    // The one accessible child is the popup list view, and the show-menu action is what opens it.
    ASSERT_EQ(accessible->childCount(), 1);
    EXPECT_EQ(accessible->child(0)->object(), mode->view());
    EXPECT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
}

}  // namespace
}  // namespace sorvano
