#pragma once
// What the setup window and the settings pages see of model management. ModelManager is the real
// one; tests of the views derive a fake from this and drive the published state by hand.
//
// Published state changes on the GUI thread only, each with its own NOTIFY signal. Downloads run on
// a worker; each call of startDownload() gives a job that can be cancelled and reports one outcome.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Models/ModelCatalogue.hpp"

namespace sorvano {

/// Model id to progress between 0 and 1, present only while that model is being fetched.
using ProgressMap = std::map<std::string, double>;
/// Model id to the sentence saying which download of that model its download waits for ("Another
/// download of parakeet-tdt-0.6b is under way (process 4242); waiting..."), present only while it waits.
using DownloadWaitMap = std::map<std::string, std::string>;
using ModelIdSet = std::set<std::string>;
using ModelInfoList = std::vector<ModelInfo>;
using FormatterModelInfoList = std::vector<FormatterModelInfo>;

/// One running download. Lives on the GUI thread; `finished` is emitted there exactly once.
class ModelDownloadJob : public QObject {
    Q_OBJECT
public:
    enum class Outcome { succeeded, cancelled, failed };
    Q_ENUM(Outcome)

    /// `onCancel` runs (on the calling thread) the first time cancel() is called.
    ModelDownloadJob(std::string modelId, std::function<void()> onCancel);

    const std::string& modelId() const { return modelId_; }
    /// Stops the download; it then ends with Outcome::cancelled, keeping what arrived for a later
    /// resume. Callable from any thread; later calls do nothing.
    void cancel();
    bool isFinished() const { return finished_; }

    /// Called by the manager (or a fake) on the GUI thread; emits `finished` the first time only.
    void finish(Outcome outcome, const QString& errorText = {});

signals:
    /// `errorText` is the user-facing description for Outcome::failed, empty otherwise.
    void finished(sorvano::ModelDownloadJob::Outcome outcome, const QString& errorText);

private:
    std::string modelId_;
    std::function<void()> onCancel_;
    std::atomic<bool> cancelRequested_{false};
    bool finished_ = false;
};

class ModelManaging : public QObject {
    Q_OBJECT
    Q_PROPERTY(sorvano::ModelInfoList availableModels READ availableModels NOTIFY availableModelsChanged)
    Q_PROPERTY(sorvano::ProgressMap downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(sorvano::DownloadWaitMap downloadWaits READ downloadWaits NOTIFY downloadWaitsChanged)
    Q_PROPERTY(sorvano::ModelIdSet installedModelIds READ installedModelIds NOTIFY installedModelIdsChanged)
    Q_PROPERTY(sorvano::FormatterModelInfoList formatterModels READ formatterModels NOTIFY formatterModelsChanged)
    Q_PROPERTY(sorvano::ProgressMap formatterDownloadProgress READ formatterDownloadProgress NOTIFY
                   formatterDownloadProgressChanged)
    Q_PROPERTY(sorvano::ModelIdSet installedFormatterModelIds READ installedFormatterModelIds NOTIFY
                   installedFormatterModelIdsChanged)
public:
    explicit ModelManaging(QObject* parent = nullptr);
    ~ModelManaging() override;

    const ModelInfoList& availableModels() const { return availableModels_; }
    const ProgressMap& downloadProgress() const { return downloadProgress_; }
    const DownloadWaitMap& downloadWaits() const { return downloadWaits_; }
    const ModelIdSet& installedModelIds() const { return installedModelIds_; }
    const FormatterModelInfoList& formatterModels() const { return formatterModels_; }
    const ProgressMap& formatterDownloadProgress() const { return formatterDownloadProgress_; }
    const ModelIdSet& installedFormatterModelIds() const { return installedFormatterModelIds_; }

    /// Reads the published set only.
    bool isModelInstalled(const std::string& modelId) const { return installedModelIds_.count(modelId) > 0; }
    bool isFormatterModelAvailable(const std::string& modelId) const {
        return installedFormatterModelIds_.count(modelId) > 0;
    }
    /// The catalogue entry, or none for an id the catalogue does not list.
    std::optional<ModelInfo> modelInfo(const std::string& modelId) const;
    /// The hub model id the formatter loads; none for an id outside the formatter catalogue.
    std::optional<std::string> formatterHuggingFaceId(const std::string& modelId) const;

    /// The formatter model the setup window prepares, chosen by the machine's physical memory.
    virtual std::string defaultFormatterModelId() const = 0;
    /// A fresh look at the disk: are the default speech model's files present?
    virtual bool areDefaultModelFilesAvailable() const = 0;
    /// Are this speech model's files present, by the rules that make it count as installed? The
    /// manager looks at the disk afresh; this default answers from the published set (and for the
    /// default model, from areDefaultModelFilesAvailable()).
    virtual bool areModelFilesAvailable(const std::string& modelId) const;
    virtual void refreshInstalledModels() = 0;
    virtual void refreshInstalledFormatterModels() = 0;

    /// Starts fetching a speech model on a worker.
    virtual std::shared_ptr<ModelDownloadJob> startDownload(const std::string& modelId) = 0;
    /// Prepares a formatter model on a worker (writes its ready marker).
    virtual std::shared_ptr<ModelDownloadJob> startFormatterDownload(const std::string& modelId) = 0;
    /// Marks the model's download cancelled and stops its running transfer. Any thread.
    virtual void cancelDownload(const std::string& modelId) = 0;
    /// Removes a downloaded speech model. Throws ModelManagerError (modelInUse while a download of it is
    /// under way), std::filesystem::filesystem_error, or std::runtime_error when its lock file cannot
    /// be used.
    virtual void deleteModel(const std::string& modelId) = 0;
    /// Removes a formatter model's marker and hub cache folder. Throws std::filesystem::filesystem_error.
    virtual void deleteFormatterModel(const std::string& modelId) = 0;
    /// A sentence explaining why an installed Parakeet model cannot load, or none.
    virtual std::optional<std::string> parakeetIntegrityIssue(const std::string& modelId) const = 0;

signals:
    void availableModelsChanged();
    void downloadProgressChanged();
    void downloadWaitsChanged();
    void installedModelIdsChanged();
    void formatterModelsChanged();
    void formatterDownloadProgressChanged();
    void installedFormatterModelIdsChanged();

protected:
    // GUI thread only; each assignment notifies.
    void setAvailableModels(ModelInfoList models);
    void setDownloadProgress(ProgressMap progress);
    void setDownloadWaits(DownloadWaitMap waits);
    void setInstalledModelIds(ModelIdSet ids);
    void setFormatterModels(FormatterModelInfoList models);
    void setFormatterDownloadProgress(ProgressMap progress);
    void setInstalledFormatterModelIds(ModelIdSet ids);

private:
    ModelInfoList availableModels_;
    ProgressMap downloadProgress_;
    DownloadWaitMap downloadWaits_;
    ModelIdSet installedModelIds_;
    FormatterModelInfoList formatterModels_;
    ProgressMap formatterDownloadProgress_;
    ModelIdSet installedFormatterModelIds_;
};

}  // namespace sorvano
