#pragma once
// The "Model" settings page: the speech models of the catalogue with their engine, size and languages,
// and for each the one action its state allows (download, cancel, select, delete). Downloads started
// here belong to the page and end when it goes; a download started elsewhere only shows here.

#include <QPointer>
#include <map>
#include <memory>
#include <string>

#include "Models/ModelManaging.hpp"
#include "Views/FrostSurfaces.hpp"

class QComboBox;
class QMessageBox;
class QVBoxLayout;

namespace sorvano {

class GroupedFormSection;
class SettingsManager;

class ModelSettingsTab final : public FrostContentBackground {
    Q_OBJECT
public:
    ModelSettingsTab(SettingsManager& settings, ModelManaging& models, QWidget* parent = nullptr);
    ~ModelSettingsTab() override;

    /// The row of a catalogue model, named by its id; rebuilt on every change.
    QWidget* modelRow(const std::string& modelId) const;
    /// Null when no catalogue model lists more than one language.
    QComboBox* languagePicker() const { return language_; }
    /// The "Error" alert while it is open.
    QMessageBox* errorAlert() const { return alert_; }
    /// Whether a download started on this page is running for the model.
    bool hasDownload(const std::string& modelId) const { return downloads_.count(modelId) > 0; }

    void download(const std::string& modelId);
    void cancel(const std::string& modelId);
    void remove(const std::string& modelId);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuildRows();
    QWidget* makeRow(const ModelInfo& model, QWidget* parent);
    QWidget* stateControl(const ModelInfo& model, QWidget* parent);
    void showError(const QString& message);
    void cancelAllDownloads();

    SettingsManager& settings_;
    ModelManaging& models_;
    std::map<std::string, std::shared_ptr<ModelDownloadJob>> downloads_;
    GroupedFormSection* list_ = nullptr;
    std::map<std::string, QWidget*> rows_;
    QWidget* languageBlock_ = nullptr;
    QComboBox* language_ = nullptr;
    QPointer<QMessageBox> alert_;
};

}  // namespace sorvano
