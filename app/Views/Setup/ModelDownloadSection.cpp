/*
 * Runs the speech model's download for the setup window and mirrors it into AppState: whether it
 * is downloading, its progress, its error and whether the model is available. refresh redraws the
 * section from AppState and the model manager whenever either signals a change. A job started by
 * startDownload reports back through finished, which ignores any job that has since been replaced.
 * Progress is not signalled; a repeating call copies it from the manager until the download ends.
 * followDisk re-reads availability from the disk when the files or the selection change, unless a
 * download is running.
 */
#include "Views/Setup/ModelDownloadSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "Coordinator/AppState.hpp"
#include "Models/ModelManaging.hpp"
#include "Settings/SettingsManager.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {

std::string ModelDownloadSection::setupModelId(const ModelManaging& models, const SettingsManager* settings) {
    // Falls back to the default when there is no settings manager, or when the catalogue has no
    // entry for the selected id.
    if (settings && models.modelInfo(settings->selectedModelId())) return settings->selectedModelId();
    return speechModelId;
}

ModelDownloadSection::ModelDownloadSection(std::shared_ptr<AppState> appState,
                                           std::shared_ptr<ModelManaging> modelManager,
                                           std::shared_ptr<SettingsManager> settings, AnimationClock& clock,
                                           QWidget* parent)
    : QWidget(parent),
      appState_(std::move(appState)),
      modelManager_(std::move(modelManager)),
      settings_(std::move(settings)),
      clock_(clock) {
    setObjectName(QStringLiteral("speechModelSection"));
    parts_ = setup::buildDownloadSection(
        this, {"speechModel", QStringLiteral("Speech Recognition Model"), QStringLiteral("Speech model installed"),
               QStringLiteral("Speech model download progress"), QStringLiteral("Retry speech model download")});
    downloadButton_ = setup::makeSmallButton(QStringLiteral("Download"), QStringLiteral("Download speech model"), this,
                                             "speechModelDownload");
    cancelButton_ = setup::makeSmallButton(QStringLiteral("Cancel"), QStringLiteral("Cancel speech model download"),
                                           this, "speechModelCancel");
    parts_.header->addWidget(downloadButton_, 0, Qt::AlignVCenter);
    parts_.header->addWidget(cancelButton_, 0, Qt::AlignVCenter);
    // The header's buttons come before Retry, as they read.
    QWidget::setTabOrder(downloadButton_, cancelButton_);
    QWidget::setTabOrder(cancelButton_, parts_.retryButton);

    connect(downloadButton_, &QPushButton::clicked, this, [this] { startDownload(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    connect(parts_.retryButton, &QPushButton::clicked, this, [this] { retry(); });
    // Any AppState change, including the ones this section makes, redraws it.
    connect(appState_.get(), &AppState::stateChanged, this, [this] { refresh(); });
    // An error about a model that has since arrived (by another window, by hand) no longer applies.
    connect(appState_.get(), &AppState::modelsAvailableChanged, this, [this](bool available) {
        if (available && !job_) appState_->setModelDownloadError(std::nullopt);
    });
    connect(modelManager_.get(), &ModelManaging::availableModelsChanged, this, [this] { refresh(); });
    // The folder is the truth: a model copied in or removed by hand while the window is open counts.
    connect(modelManager_.get(), &ModelManaging::installedModelIdsChanged, this, [this] { followDisk(); });
    connect(modelManager_.get(), &ModelManaging::downloadWaitsChanged, this, [this] { refresh(); });
    if (settings_) connect(settings_.get(), &SettingsManager::selectedModelIdChanged, this, [this] { followDisk(); });
    // Drops an error left over from an earlier run if the model is already available when the
    // section is built.
    if (appState_->modelsAvailable()) appState_->setModelDownloadError(std::nullopt);
    refresh();
}

ModelDownloadSection::~ModelDownloadSection() {
    // The job may outlive the section, so its finished signal is cut off here; the job itself is
    // not cancelled.
    if (job_) disconnect(job_.get(), nullptr, this, nullptr);
}

std::string ModelDownloadSection::modelId() const { return setupModelId(*modelManager_, settings_.get()); }

QString ModelDownloadSection::modelCaption() const {
    const auto model = modelManager_->modelInfo(modelId());
    // With no catalogue entry, the caption falls back to this fixed name and to the plain
    // "download" wording without a size.
    const QString name = model ? QString::fromStdString(model->name) : QStringLiteral("Parakeet TDT 0.6B");
    if (appState_->modelsAvailable()) return QStringLiteral("%1 \u2014 installed").arg(name);
    // The size is the catalogue's, the bytes this download really fetches.
    if (model && model->sizeBytes > 0)
        return QStringLiteral("%1 \u2014 ~%2 download").arg(name, QString::fromStdString(model->sizeDescription()));
    return QStringLiteral("%1 \u2014 download").arg(name);
}

void ModelDownloadSection::appeared() {
    // The flag is only set once the first two checks pass. So an appearance while the model exists
    // or a download runs does not use up the single automatic attempt.
    if (appState_->modelsAvailable()) return;
    if (appState_->isDownloadingModels()) return;
    if (autoDownloadAttempted_) return;
    autoDownloadAttempted_ = true;
    startDownload();
}

// The job keeps running; appeared() will not restart the copying on its own.
void ModelDownloadSection::disappeared() { progressTimer_.stop(); }

void ModelDownloadSection::cancelTask() {
    // job_ is kept, so downloadingModelId still names this job's model. Its finished signal also
    // still matches job_ and clears the downloading state.
    if (job_) job_->cancel();
}

std::string ModelDownloadSection::downloadingModelId() const { return job_ ? job_->modelId() : modelId(); }

void ModelDownloadSection::startDownload() {
    // AppState is reset before the job exists, so the window shows a zero-progress download
    // straight away.
    appState_->setIsDownloadingModels(true);
    appState_->setModelDownloadProgress(0);
    appState_->setModelDownloadError(std::nullopt);
    if (job_) {
        // The replaced job's outcome must not touch the state of the new one.
        disconnect(job_.get(), nullptr, this, nullptr);
        job_->cancel();
    }
    progressTimer_.stop();
    // The raw pointer is captured in the lambda so finished can compare it with job_ and drop
    // outcomes from replaced jobs.
    job_ = modelManager_->startDownload(modelId());
    const ModelDownloadJob* job = job_.get();
    connect(job, &ModelDownloadJob::finished, this,
            [this, job](ModelDownloadJob::Outcome outcome, const QString& errorText) {
                finished(job, int(outcome), errorText);
            });
    observeDownloadProgress();
}

void ModelDownloadSection::cancel() {
    // Read before job_ is reset, because afterwards downloadingModelId falls back to modelId(),
    // which may name a different model.
    const std::string cancelled = downloadingModelId();
    if (job_) {
        disconnect(job_.get(), nullptr, this, nullptr);
        job_->cancel();
        job_.reset();
    }
    // Also cancels at the manager by model id, which covers the case where no job is held here.
    modelManager_->cancelDownload(cancelled);
    progressTimer_.stop();
    appState_->setIsDownloadingModels(false);
    appState_->setModelDownloadProgress(0);
    appState_->setModelDownloadError(std::nullopt);
}

void ModelDownloadSection::retry() {
    // startDownload clears the error as well; Retry is otherwise the same as Download.
    appState_->setModelDownloadError(std::nullopt);
    startDownload();
}

void ModelDownloadSection::observeDownloadProgress() {
    // Calls copyProgress every progressInterval (0.1) on the given clock until stopped.
    progressTimer_.start(clock_, progressInterval, [this] { copyProgress(); });
}

void ModelDownloadSection::copyProgress() {
    // The timer stops itself once AppState no longer shows a download, whoever ended it.
    if (!appState_->isDownloadingModels()) {
        progressTimer_.stop();
        return;
    }
    const auto& progress = modelManager_->downloadProgress();
    // With no entry for the model yet, the last progress value stays.
    if (auto found = progress.find(downloadingModelId()); found != progress.end())
        appState_->setModelDownloadProgress(found->second);
}

void ModelDownloadSection::finished(const ModelDownloadJob* job, int outcome, const QString& errorText) {
    // An outcome from a replaced job is ignored entirely, including its error.
    if (job != job_.get()) return;
    switch (ModelDownloadJob::Outcome(outcome)) {
    case ModelDownloadJob::Outcome::succeeded:
        appState_->setIsDownloadingModels(false);
        appState_->setModelDownloadProgress(1.0);
        modelManager_->refreshInstalledModels();
        // Another model may have been selected while this one downloaded.
        appState_->setModelsAvailable(job->modelId() == modelId() || modelManager_->areModelFilesAvailable(modelId()));
        break;
    case ModelDownloadJob::Outcome::cancelled:
        appState_->setIsDownloadingModels(false);
        appState_->setModelDownloadProgress(0);
        break;
    case ModelDownloadJob::Outcome::failed:
        appState_->setIsDownloadingModels(false);
        // On failure the progress is left where it was and the error is shown with Retry.
        appState_->setModelDownloadError(errorText.toStdString());
        break;
    }
    // Both the job and the timer are cleared for every outcome, so hasTask and isCopyingProgress
    // become false.
    job_.reset();
    progressTimer_.stop();
}

void ModelDownloadSection::followDisk() {
    // A running download says itself when its model is in place.
    if (!job_ && !appState_->isDownloadingModels())
        appState_->setModelsAvailable(modelManager_->areModelFilesAvailable(modelId()));
    refresh();
}

void ModelDownloadSection::refresh() {
    const bool installed = appState_->modelsAvailable();
    const bool downloading = appState_->isDownloadingModels();
    const auto& error = appState_->modelDownloadError();
    // A keyboard user whose button gives way to another lands on the one that replaces it.
    const bool buttonHadFocus = downloadButton_->hasFocus() || cancelButton_->hasFocus() || parts_.retryButton->hasFocus();
    parts_.caption->setText(modelCaption());
    parts_.checkMark->setVisible(installed);
    // While the model is not installed, exactly one of Cancel and Download shows; once it is
    // installed, neither shows.
    cancelButton_->setVisible(!installed && downloading);
    downloadButton_->setVisible(!installed && !downloading);
    parts_.progressBar->setVisible(downloading);
    parts_.progressLabel->setVisible(downloading);
    if (downloading) {
        setup::showProgress(parts_, appState_->modelDownloadProgress());
        // Another download of the model (another program's, another window's) goes first.
        const auto& waits = modelManager_->downloadWaits();
        // A wait message for the model replaces the percentage that showProgress just wrote, both
        // on screen and for accessibility.
        if (auto wait = waits.find(downloadingModelId()); wait != waits.end()) {
            parts_.progressLabel->setText(QString::fromStdString(wait->second));
            parts_.progressBar->setAccessibleDescription(QString::fromStdString(wait->second));
        }
    }
    parts_.errorLine->setVisible(error.has_value());
    parts_.retryButton->setVisible(error.has_value());
    if (error) parts_.errorLine->setText(QString::fromStdString(*error));
    // Focus only moves when it was on one of the three buttons and is now gone or hidden. isHidden
    // reflects the setVisible calls above even before the window is shown. The first button still
    // shown, in the order Cancel, Download, Retry, gets the focus.
    if (buttonHadFocus && !(QWidget::focusWidget() && QWidget::focusWidget()->isVisible())) {
        for (QPushButton* button : {cancelButton_, downloadButton_, parts_.retryButton}) {
            if (!button->isHidden()) {
                button->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
}

}  // namespace sorvano
