/*
 * Holds the shared behaviour behind the model views: setters for the published state, lookups by
 * id over the published lists, and the download job's once-only cancel and finish. Each setter
 * replaces its value and emits its signal even when the new value equals the old, so listeners can
 * see repeated notifications.
 */
#include "Models/ModelManaging.hpp"

namespace sorvano {

ModelDownloadJob::ModelDownloadJob(std::string modelId, std::function<void()> onCancel)
    : modelId_(std::move(modelId)), onCancel_(std::move(onCancel)) {}

// The atomic exchange lets only the first caller run onCancel_, even when threads race; every
// later call returns at once.
void ModelDownloadJob::cancel() {
    if (cancelRequested_.exchange(true)) return;
    if (onCancel_) onCancel_();
}

// finished_ is a plain bool, guarded only by running on the GUI thread. A second call is ignored,
// and errorText is dropped unless the outcome is failed.
void ModelDownloadJob::finish(Outcome outcome, const QString& errorText) {
    if (finished_) return;
    finished_ = true;
    emit finished(outcome, outcome == Outcome::failed ? errorText : QString());
}

ModelManaging::ModelManaging(QObject* parent) : QObject(parent) {}
ModelManaging::~ModelManaging() = default;

// A linear scan of the published list; with duplicate ids the first entry wins.
std::optional<ModelInfo> ModelManaging::modelInfo(const std::string& modelId) const {
    for (const auto& model : availableModels_) {
        if (model.id == modelId) return model;
    }
    return std::nullopt;
}

// Only the default Parakeet id is checked on disk, through the subclass; every other id answers
// from the published installed set.
bool ModelManaging::areModelFilesAvailable(const std::string& modelId) const {
    if (modelId == kDefaultParakeetModelId) return areDefaultModelFilesAvailable();
    return isModelInstalled(modelId);
}

std::optional<std::string> ModelManaging::formatterHuggingFaceId(const std::string& modelId) const {
    for (const auto& model : formatterModels_) {
        if (model.id == modelId) return model.huggingFaceModelId;
    }
    return std::nullopt;
}

void ModelManaging::setAvailableModels(ModelInfoList models) {
    availableModels_ = std::move(models);
    emit availableModelsChanged();
}
void ModelManaging::setDownloadProgress(ProgressMap progress) {
    downloadProgress_ = std::move(progress);
    emit downloadProgressChanged();
}
void ModelManaging::setDownloadWaits(DownloadWaitMap waits) {
    downloadWaits_ = std::move(waits);
    emit downloadWaitsChanged();
}
void ModelManaging::setInstalledModelIds(ModelIdSet ids) {
    installedModelIds_ = std::move(ids);
    emit installedModelIdsChanged();
}
void ModelManaging::setFormatterModels(FormatterModelInfoList models) {
    formatterModels_ = std::move(models);
    emit formatterModelsChanged();
}
void ModelManaging::setFormatterDownloadProgress(ProgressMap progress) {
    formatterDownloadProgress_ = std::move(progress);
    emit formatterDownloadProgressChanged();
}
void ModelManaging::setInstalledFormatterModelIds(ModelIdSet ids) {
    installedFormatterModelIds_ = std::move(ids);
    emit installedFormatterModelIdsChanged();
}

}  // namespace sorvano
