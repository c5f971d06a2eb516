/*
 * Builds the Formatting settings page and keeps it in step with the settings and model services.
 * Each control writes its change into `SettingsManager`, and `settingsChanged` refreshes the
 * controls through `showSettings` with their signals blocked. The formatter model rows are thrown
 * away and rebuilt whenever the catalogue, the installed set, the download progress, the selection
 * or the page's own error map changes; `rowsById_` maps model ids to the current rows. One
 * download at a time is tracked in `download_`. Its finished handler selects the model or records
 * the error, and hiding or destroying the page cancels it.
 */
#include "Views/Settings/FormattingSettingsTab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "Models/FormatterAvailability.hpp"
#include "app/Settings/SettingsManager.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/FormatterModelRow.hpp"
#include "Views/Settings/PersonalDictionarySection.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {
namespace {

// Trailing full stops and spaces are stripped, so a reason ending in ". " or ".." still yields a
// sentence that ends with exactly one full stop.
QString unavailableText(std::string reason) {
    // The reason is a sentence of its own; the line adds its own full stop.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    return QStringLiteral("AI formatter unavailable: ") + QString::fromStdString(reason) +
           QStringLiteral(". Basic rule-based formatting is used.");
}

}  // namespace

FormattingSettingsTab::FormattingSettingsTab(SettingsManager& settings, ModelManaging& models,
                                             std::shared_ptr<CustomVocabularyStore> store,
                                             FormatterAvailabilityProviding* availability, FileChooser& fileChooser,
                                             QWidget* parent)
    : FrostContentBackground(parent), settings_(settings), models_(models), store_(std::move(store)),
      availability_(availability) {
    setAccessibleName(QStringLiteral("Formatting"));
    auto* content = new QWidget;
    // Sections are added to the column in this order, top to bottom.
    auto* column = groupedFormColumn(content);
    buildTextProcessing(column);
    buildFormatterModels(column);
    buildFormattingMode(column);
    auto* dictionary = new GroupedFormSection(QStringLiteral("Personal Dictionary"), content);
    dictionary_ = new PersonalDictionarySection(store_, fileChooser, dictionary);
    dictionary->addRow(dictionary_);
    column->addWidget(dictionary);
    column->addStretch();
    // `showSettings` blocks the controls' signals, so filling them here writes nothing back into
    // the settings.
    showSettings();
    // Needs `formatterRows_`, `disableModel_` and `availabilityLine_`, so it can run only after
    // `buildFormatterModels`.
    rebuildFormatterRows();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pageScrollArea(content, this));

    connect(&settings_, &SettingsManager::settingsChanged, this, &FormattingSettingsTab::showSettings);
    connect(&settings_, &SettingsManager::selectedFormatterModelIdChanged, this,
            &FormattingSettingsTab::rebuildFormatterRows);
    // Any of these three model-service changes rebuilds every row.
    for (auto signal : {&ModelManaging::formatterModelsChanged, &ModelManaging::installedFormatterModelIdsChanged,
                        &ModelManaging::formatterDownloadProgressChanged})
        connect(&models_, signal, this, &FormattingSettingsTab::rebuildFormatterRows);
    // `availability_` is a `QPointer`; if the provider is destroyed later it reads as null and
    // `updateAvailabilityLine` stops asking it.
    if (availability_)
        connect(availability_, &FormatterAvailabilityProviding::formatterAvailabilityChanged, this,
                &FormattingSettingsTab::updateAvailabilityLine);
}

// A download started from this page does not outlive it.
FormattingSettingsTab::~FormattingSettingsTab() { cancelFormatterDownload(); }

void FormattingSettingsTab::buildTextProcessing(QVBoxLayout* page) {
    auto* section = new GroupedFormSection(QStringLiteral("Text Processing"), page->parentWidget());
    QWidget* card = section->rows()->parentWidget();
    postProcessing_ = new QCheckBox(QStringLiteral("Enable post-processing"), card);
    aiFormatting_ = new QCheckBox(QStringLiteral("Enable AI formatting"), card);
    voiceCommands_ = new QCheckBox(QStringLiteral("Enable voice commands"), card);
    autoLearn_ = new QSpinBox(card);
    // The stepper's range is taken from the settings' own bounds, so it offers only values inside
    // that range.
    autoLearn_->setRange(int(SettingsManager::correctionAutoLearnThresholdRange.lower),
                         int(SettingsManager::correctionAutoLearnThresholdRange.upper));
    autoLearn_->setSingleStep(1);
    autoLearn_->setPrefix(QStringLiteral("Auto-learn dictionary after "));
    autoLearn_->setSuffix(QStringLiteral(" consistent corrections"));
    autoLearn_->setAccessibleName(QStringLiteral("Corrections before a term is learned"));
    auto* stepperRow = new QHBoxLayout;
    stepperRow->addWidget(autoLearn_);
    stepperRow->addStretch();
    section->addRow(postProcessing_);
    section->addRow(aiFormatting_);
    section->addRow(voiceCommands_);
    section->addRow(stepperRow);
    auto* note = styledLabel(QStringLiteral("When your manual edits repeatedly correct the same term, Sorvano adds a "
                                            "personal-dictionary entry automatically."),
                             TextStyle::caption2, TextTone::secondary, card);
    note->setWordWrap(true);
    section->rows()->addWidget(note);
    page->addWidget(section);

    connect(postProcessing_, &QCheckBox::toggled, this, [this](bool on) { settings_.setPostProcessingEnabled(on); });
    connect(aiFormatting_, &QCheckBox::toggled, this, [this](bool on) { settings_.setAiFormattingEnabled(on); });
    connect(voiceCommands_, &QCheckBox::toggled, this, [this](bool on) { settings_.setVoiceCommandsEnabled(on); });
    connect(autoLearn_, &QSpinBox::valueChanged, this,
            [this](int value) { settings_.setCorrectionAutoLearnThreshold(value); });
}

void FormattingSettingsTab::buildFormatterModels(QVBoxLayout* page) {
    auto* section = new GroupedFormSection(QStringLiteral("AI Formatter Model"), page->parentWidget());
    QWidget* card = section->rows()->parentWidget();
    formatterRows_ = new QVBoxLayout;
    formatterRows_->setContentsMargins(0, 0, 0, 0);
    formatterRows_->setSpacing(8);
    section->rows()->addLayout(formatterRows_);

    disableModel_ = new QPushButton(QStringLiteral("Disable AI Model"), card);
    disableModel_->setFont(FrostFont::caption(disableModel_->font()));
    disableModel_->setAutoDefault(false);
    auto* disableRow = new QHBoxLayout;
    disableRow->addWidget(disableModel_);
    disableRow->addStretch();
    section->rows()->addLayout(disableRow);
    // The constructor connects `selectedFormatterModelIdChanged` to `rebuildFormatterRows`, which
    // shows this button only while a model is selected.
    connect(disableModel_, &QPushButton::clicked, this, [this] { settings_.setSelectedFormatterModelId(std::nullopt); });

    auto* note = styledLabel(QStringLiteral("Enables grammar correction, punctuation, and filler word removal. Without a "
                                            "model, basic rule-based formatting is used."),
                             TextStyle::caption, TextTone::secondary, card);
    note->setWordWrap(true);
    section->rows()->addWidget(note);
    availabilityLine_ = styledLabel(QString(), TextStyle::caption, TextTone::secondary, card);
    availabilityLine_->setWordWrap(true);
    // Hidden until `updateAvailabilityLine` finds that the selected, installed model cannot run.
    availabilityLine_->hide();
    section->rows()->addWidget(availabilityLine_);
    page->addWidget(section);
}

void FormattingSettingsTab::buildFormattingMode(QVBoxLayout* page) {
    auto* section = new GroupedFormSection(QStringLiteral("Formatting Mode"), page->parentWidget());
    QWidget* card = section->rows()->parentWidget();
    mode_ = formattingModePicker(card);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Mode"), card);
    label->setBuddy(mode_);
    row->addWidget(label);
    row->addStretch();
    row->addWidget(mode_);
    section->addRow(row);
    page->addWidget(section);
    // `activated` fires only on a user's choice, not on `selectData` in `showSettings`. Each
    // item's data holds the mode's integer value.
    connect(mode_, &QComboBox::activated, this,
            [this](int index) { settings_.setSelectedFormattingMode(TextFormattingMode(mode_->itemData(index).toInt())); });
}

void FormattingSettingsTab::showSettings() {
    // Blocking every control's signals keeps these programmatic updates from calling the setters
    // back.
    const QSignalBlocker a(postProcessing_), b(aiFormatting_), c(voiceCommands_), d(autoLearn_), e(mode_);
    const bool on = settings_.postProcessingEnabled();
    postProcessing_->setChecked(on);
    aiFormatting_->setChecked(settings_.aiFormattingEnabled());
    voiceCommands_->setChecked(settings_.voiceCommandsEnabled());
    autoLearn_->setValue(int(settings_.correctionAutoLearnThreshold()));
    selectData(mode_, int(settings_.selectedFormattingMode()));
    // Switched off, the dependent controls keep showing their values.
    for (QWidget* control : std::initializer_list<QWidget*>{aiFormatting_, voiceCommands_, autoLearn_, mode_})
        control->setEnabled(on);
}

// `findChildren` searches all descendants, so it also reaches sections inside the scroll area's
// content.
QList<GroupedFormSection*> FormattingSettingsTab::sections() const {
    return findChildren<GroupedFormSection*>();
}

FormatterModelRow* FormattingSettingsTab::formatterRow(const std::string& modelId) const {
    const auto found = rowsById_.find(modelId);
    return found == rowsById_.end() ? nullptr : found->second;
}

void FormattingSettingsTab::rebuildFormatterRows() {
    // The focused button of a row gets the focus back on the new row when it still exists there.
    QString focusedName;
    std::string focusedModel;
    for (const auto& [id, row] : rowsById_) {
        // Focus is remembered by model id and the focused widget's accessible name, because the
        // widgets themselves are about to be deleted.
        if (QWidget* focused = QApplication::focusWidget(); focused && row->isAncestorOf(focused)) {
            focusedModel = id;
            focusedName = focused->accessibleName();
        }
    }
    for (const auto& [id, row] : rowsById_) {
        // Rows are hidden at once but deleted later, since this may run inside a click handler of
        // a button on the very row being removed; deleting now would destroy the sender during its
        // own signal.
        row->hide();
        row->deleteLater();
    }
    rowsById_.clear();
    QWidget* card = formatterRows_->parentWidget();
    const auto& selected = settings_.selectedFormatterModelId();
    const auto& progress = models_.formatterDownloadProgress();
    for (const auto& model : models_.formatterModels()) {
        const std::string id = model.id;
        std::optional<double> fraction;
        // No entry in the progress map means no download is under way, so the row gets no bar.
        if (auto found = progress.find(id); found != progress.end()) fraction = found->second;
        std::optional<QString> error;
        if (auto found = formatterErrors_.find(id); found != formatterErrors_.end()) error = found->second;
        // Each callback captures the id by value, because the row and its callbacks live on after
        // this loop iteration.
        FormatterModelRow::Callbacks callbacks{
            [this, id] { settings_.setSelectedFormatterModelId(id); },
            [this, id] { startFormatterDownload(id); },
            [this, id] { deleteFormatterModel(id); },
            [this, id] {
                // A download the setup window started is stopped through the model service.
                if (download_ && download_->modelId() == id)
                    cancelFormatterDownload();
                else
                    models_.cancelDownload(id);
            },
        };
        auto* row = new FormatterModelRow(model, models_.isFormatterModelAvailable(id), selected == id, fraction, error,
                                          std::move(callbacks), card);
        row->setObjectName(QString::fromStdString(id));
        formatterRows_->addWidget(row);
        row->show();
        rowsById_[id] = row;
    }
    if (auto* row = formatterRow(focusedModel)) {
        // Buttons are matched by accessible name or by text. If the row's state changed, for
        // example Download became Cancel, the names differ and focus is not restored.
        for (auto* control : row->findChildren<QAbstractButton*>())
            if (control->accessibleName() == focusedName || control->text() == focusedName) control->setFocus();
    }
    // The Disable button appears only while some model is selected.
    disableModel_->setVisible(selected.has_value());
    updateAvailabilityLine();
}

void FormattingSettingsTab::updateAvailabilityLine() {
    const auto& selected = settings_.selectedFormatterModelId();
    std::optional<FormatterAvailability> answer;
    // Availability is asked only for a selected model that is installed; otherwise `answer` stays
    // empty and the line is hidden.
    if (availability_ && selected && models_.isFormatterModelAvailable(*selected))
        answer = availability_->formatterAvailability(*selected);
    // Example: a selected, installed model that the provider reports as unavailable shows the line
    // with its reason and relabels its badge "Selected".
    const bool show = answer && !answer->isAvailable;
    availabilityLine_->setText(show ? unavailableText(answer->reason) : QString());
    availabilityLine_->setVisible(show);
    // The chosen model is not active while nothing can run it.
    if (FormatterModelRow* row = selected ? formatterRow(*selected) : nullptr)
        if (auto* badge = qobject_cast<QLabel*>(row->activeBadge()))
            badge->setText(show ? QStringLiteral("Selected") : QStringLiteral("Active"));
}

void FormattingSettingsTab::startFormatterDownload(const std::string& modelId) {
    // The model's old error is cleared and any running download cancelled first, so at most one
    // job is tracked.
    formatterErrors_.erase(modelId);
    cancelFormatterDownload();
    auto job = models_.startFormatterDownload(modelId);
    download_ = job;
    ModelDownloadJob* raw = job.get();
    // The handler keeps the raw pointer only to compare it with `download_` and tell whether it is
    // still the current job.
    connect(raw, &ModelDownloadJob::finished, this,
            [this, raw, modelId](ModelDownloadJob::Outcome outcome, const QString& errorText) {
                // A download this page cancelled, or replaced by a newer one, changes nothing when it
                // ends, even if it finished anyway.
                if (download_.get() != raw) return;
                // Cleared before the settings change and the rebuild, so `hasFormatterDownload`
                // already reads false while they run.
                download_.reset();
                // A cancelled outcome sets neither a selection nor an error; the rows are only
                // rebuilt.
                if (outcome == ModelDownloadJob::Outcome::succeeded) {
                    settings_.setSelectedFormatterModelId(modelId);
                } else if (outcome == ModelDownloadJob::Outcome::failed) {
                    formatterErrors_[modelId] = errorText;
                }
                rebuildFormatterRows();
            });
    // Rebuilds at once so the row drops its cleared error.
    rebuildFormatterRows();
}

void FormattingSettingsTab::cancelFormatterDownload() {
    if (!download_) return;
    // `download_` is emptied before `cancel()`, so if `cancel` emits `finished` straight away the
    // handler sees a different pointer and returns without effect.
    auto job = std::move(download_);
    download_.reset();
    job->cancel();
}

void FormattingSettingsTab::deleteFormatterModel(const std::string& modelId) {
    try {
        // On failure the error is kept under the model's id and shown on its row until a later
        // download start or delete of that model succeeds.
        models_.deleteFormatterModel(modelId);
    } catch (const std::exception& error) {
        // The model stays, and so does the selection.
        formatterErrors_[modelId] = QString::fromUtf8(error.what());
        rebuildFormatterRows();
        return;
    }
    formatterErrors_.erase(modelId);
    // Deleting the selected model also clears the selection.
    if (settings_.selectedFormatterModelId() == modelId) settings_.setSelectedFormatterModelId(std::nullopt);
    rebuildFormatterRows();
}

void FormattingSettingsTab::hideEvent(QHideEvent* event) {
    // Leaving the page (not minimising the window) stops the download it started.
    if (!event->spontaneous()) cancelFormatterDownload();
    FrostContentBackground::hideEvent(event);
}

}  // namespace sorvano
