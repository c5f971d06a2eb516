#pragma once
// The "Formatting" settings page: the post-processing switches and the auto-learn threshold, the AI
// formatter models (use, download, cancel, delete), the default formatting mode and the personal
// dictionary. Every control writes straight into a service; the page keeps only the running formatter
// download and the download and delete errors, per model.

#include <QPointer>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Models/ModelManaging.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "Views/FrostSurfaces.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace sorvano {

class FileChooser;
class FormatterAvailabilityProviding;
class FormatterModelRow;
class GroupedFormSection;
class PersonalDictionarySection;
class SettingsManager;

class FormattingSettingsTab final : public FrostContentBackground {
    Q_OBJECT
public:
    /// `availability` may be null: the page then never says that the formatter cannot run.
    FormattingSettingsTab(SettingsManager& settings, ModelManaging& models, std::shared_ptr<CustomVocabularyStore> store,
                          FormatterAvailabilityProviding* availability, FileChooser& fileChooser,
                          QWidget* parent = nullptr);
    ~FormattingSettingsTab() override;

    QCheckBox* postProcessingToggle() const { return postProcessing_; }
    QCheckBox* aiFormattingToggle() const { return aiFormatting_; }
    QCheckBox* voiceCommandsToggle() const { return voiceCommands_; }
    QSpinBox* autoLearnStepper() const { return autoLearn_; }
    QComboBox* modePicker() const { return mode_; }
    QPushButton* disableModelButton() const { return disableModel_; }
    /// "AI formatter unavailable: ..." while shown, else null text.
    QLabel* availabilityLine() const { return availabilityLine_; }
    /// The row of a catalogue model, rebuilt on every change.
    FormatterModelRow* formatterRow(const std::string& modelId) const;
    PersonalDictionarySection* dictionarySection() const { return dictionary_; }
    QList<GroupedFormSection*> sections() const;
    /// Whether a formatter download started here is still running.
    bool hasFormatterDownload() const { return download_ != nullptr; }

    void startFormatterDownload(const std::string& modelId);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void buildTextProcessing(QVBoxLayout* page);
    void buildFormatterModels(QVBoxLayout* page);
    void buildFormattingMode(QVBoxLayout* page);
    void showSettings();
    void rebuildFormatterRows();
    void updateAvailabilityLine();
    void cancelFormatterDownload();
    void deleteFormatterModel(const std::string& modelId);

    SettingsManager& settings_;
    ModelManaging& models_;
    std::shared_ptr<CustomVocabularyStore> store_;
    QPointer<FormatterAvailabilityProviding> availability_;

    std::shared_ptr<ModelDownloadJob> download_;
    std::map<std::string, QString> formatterErrors_;

    QCheckBox* postProcessing_ = nullptr;
    QCheckBox* aiFormatting_ = nullptr;
    QCheckBox* voiceCommands_ = nullptr;
    QSpinBox* autoLearn_ = nullptr;
    QComboBox* mode_ = nullptr;
    QVBoxLayout* formatterRows_ = nullptr;
    std::map<std::string, FormatterModelRow*> rowsById_;
    QPushButton* disableModel_ = nullptr;
    QLabel* availabilityLine_ = nullptr;
    PersonalDictionarySection* dictionary_ = nullptr;
};

}  // namespace sorvano
