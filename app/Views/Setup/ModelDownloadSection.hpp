#pragma once
// The setup window's speech-model section: the selected speech model (the default one until the user
// chose another), named as the catalogue names it. Starts its download the first time it is shown
// when its files are missing, shows the progress (copied from the model manager every 0.1 s), or what
// the download waits for while another download of the model goes first, and offers Cancel, Download
// and Retry. What it shows lives in AppState, where the rest of the window
// reads it; a download error is dropped once the model it was about is in place.

#include <QWidget>

#include <memory>
#include <string>

#include "Views/Setup/SetupWidgets.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace sorvano {

class AnimationClock;
class AppState;
class ModelDownloadJob;
class ModelManaging;
class SettingsManager;

class ModelDownloadSection : public QWidget {
    Q_OBJECT
public:
    /// The default speech model, which first-run setup downloads.
    static constexpr const char* speechModelId = "parakeet-tdt-0.6b";
    static constexpr double progressInterval = 0.1;

    /// The model the setup is about: the selected one when the catalogue lists it, else the default.
    static std::string setupModelId(const ModelManaging& models, const SettingsManager* settings);

    /// `settings` may be null: the section is then about the default model.
    ModelDownloadSection(std::shared_ptr<AppState> appState, std::shared_ptr<ModelManaging> modelManager,
                         std::shared_ptr<SettingsManager> settings, AnimationClock& clock, QWidget* parent = nullptr);
    ~ModelDownloadSection() override;

    /// The automatic start, at most once for this section: nothing when the model is there, a download
    /// runs, or it was tried before (a cancel or a failure is not followed by a restart).
    void appeared();
    /// Stops copying progress; the download itself is the window's to cancel.
    void disappeared();
    /// Stops the running download's job, keeping its handle (the window going away or completing).
    void cancelTask();

    /// setupModelId() now.
    std::string modelId() const;
    /// The model of the running download, else modelId().
    std::string downloadingModelId() const;
    /// "<name> — installed" ("Parakeet TDT 0.6B — installed"), or the download with its size from the
    /// catalogue.
    QString modelCaption() const;

    bool hasTask() const { return job_ != nullptr; }
    bool isCopyingProgress() const { return progressTimer_.isActive(); }

    QPushButton* downloadButton() const { return downloadButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* retryButton() const { return parts_.retryButton; }
    QProgressBar* progressBar() const { return parts_.progressBar; }
    QLabel* progressLabel() const { return parts_.progressLabel; }
    QLabel* captionLabel() const { return parts_.caption; }
    QLabel* checkMark() const { return parts_.checkMark; }
    setup::ErrorLine* errorLine() const { return parts_.errorLine; }

private:
    void startDownload();
    void cancel();
    void retry();
    void observeDownloadProgress();
    void copyProgress();
    void finished(const ModelDownloadJob* job, int outcome, const QString& errorText);
    /// Whether the model is in place, read afresh from the disk.
    void followDisk();
    void refresh();

    std::shared_ptr<AppState> appState_;
    std::shared_ptr<ModelManaging> modelManager_;
    std::shared_ptr<SettingsManager> settings_;
    AnimationClock& clock_;
    std::shared_ptr<ModelDownloadJob> job_;
    setup::RepeatingCall progressTimer_;
    bool autoDownloadAttempted_ = false;

    setup::DownloadSectionParts parts_;
    QPushButton* downloadButton_;
    QPushButton* cancelButton_;
};

}  // namespace sorvano
