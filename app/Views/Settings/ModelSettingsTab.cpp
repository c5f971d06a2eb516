/*
 * Shows the model catalogue as one row per model and lets the user download, cancel, select or
 * delete models. Any change of the catalogue, the installed set, the download progress, the
 * selected model or the selected language rebuilds every row from ModelManaging and
 * SettingsManager, so the rows keep no state of their own. Downloads started here are kept in
 * downloads_ as shared job handles. Each job's finished handler removes its entry and rebuilds,
 * and hiding or destroying the page cancels them all. stateControl picks each row's action from
 * the selected model, the progress map and the installed state, in that order.
 */
#include "Views/Settings/ModelSettingsTab.hpp"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Views/FrostIcons.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/ErrorAlert.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Caption-sized push buttons with autoDefault off, so Return in a dialog never triggers a row
// action.
QPushButton* captionButton(const QString& text, QWidget* parent, TextStyle style = TextStyle::caption) {
    auto* button = new QPushButton(text, parent);
    button->setFont(style == TextStyle::caption ? FrostFont::caption(button->font()) : FrostFont::caption2(button->font()));
    button->setAutoDefault(false);
    return button;
}

}  // namespace

ModelSettingsTab::ModelSettingsTab(SettingsManager& settings, ModelManaging& models, QWidget* parent)
    : FrostContentBackground(parent), settings_(settings), models_(models) {
    setAccessibleName(QStringLiteral("Model"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(styledLabel(QStringLiteral("Models"), TextStyle::headline, TextTone::primary, content));
    list_ = new GroupedFormSection(QString(), content);
    list_->title()->hide();
    column->addWidget(list_);

    languageBlock_ = new QWidget(content);
    auto* languageColumn = new QVBoxLayout(languageBlock_);
    languageColumn->setContentsMargins(0, 0, 0, 0);
    languageColumn->setSpacing(4);
    auto* languageRow = new QHBoxLayout;
    auto* languageLabel = new QLabel(QStringLiteral("Language"), languageBlock_);
    language_ = new QComboBox(languageBlock_);
    language_->addItem(QStringLiteral("English"), QStringLiteral("en"));
    language_->addItem(QStringLiteral("Multilingual"), QStringLiteral("multi"));
    language_->setMaximumWidth(200);
    language_->setAccessibleName(QStringLiteral("Language"));
    // Reserved for a multilingual runtime: shown, never changeable yet.
    language_->setEnabled(false);
    languageLabel->setBuddy(language_);
    languageRow->addWidget(languageLabel);
    languageRow->addWidget(language_);
    languageRow->addStretch();
    languageColumn->addLayout(languageRow);
    auto* note = styledLabel(QStringLiteral("Language selection will be enabled with multilingual runtime support."),
                             TextStyle::caption2, TextTone::secondary, languageBlock_);
    note->setWordWrap(true);
    languageColumn->addWidget(note);
    column->addWidget(languageBlock_);
    column->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pageScrollArea(content, this));

    rebuildRows();
    // All three model signals, like the two settings signals below, lead to a full rebuild; the
    // call just before fills the page before any signal arrives.
    for (auto signal : {&ModelManaging::availableModelsChanged, &ModelManaging::installedModelIdsChanged,
                        &ModelManaging::downloadProgressChanged})
        connect(&models_, signal, this, &ModelSettingsTab::rebuildRows);
    connect(&settings_, &SettingsManager::selectedModelIdChanged, this, &ModelSettingsTab::rebuildRows);
    connect(&settings_, &SettingsManager::selectedLanguageChanged, this, &ModelSettingsTab::rebuildRows);
}

// Downloads started on this page do not outlive it.
ModelSettingsTab::~ModelSettingsTab() { cancelAllDownloads(); }

void ModelSettingsTab::showEvent(QShowEvent* event) {
    FrostContentBackground::showEvent(event);
    // A model copied into the models folder by hand since the page was last shown is selectable now.
    if (!event->spontaneous()) {
        models_.refreshInstalledModels();
        models_.refreshInstalledFormatterModels();
    }
}

void ModelSettingsTab::hideEvent(QHideEvent* event) {
    // Minimising the window is no leaving of the page.
    if (!event->spontaneous()) cancelAllDownloads();
    FrostContentBackground::hideEvent(event);
}

void ModelSettingsTab::cancelAllDownloads() {
    // The map is moved out before any job is cancelled, so a finished handler that runs during
    // cancel finds no entry to erase, and the loop walks a map that nothing else touches.
    auto running = std::move(downloads_);
    // A moved-from map is valid but unspecified, so it is cleared to make sure it is empty.
    downloads_.clear();
    for (auto& [id, job] : running) {
        job->cancel();
        // Each model gets the same two calls that cancel() makes for one: the job and the manager
        // are both told.
        models_.cancelDownload(id);
    }
    // Rows are rebuilt only when something was running, so hiding an idle page rebuilds nothing.
    if (!running.empty()) rebuildRows();
}

QWidget* ModelSettingsTab::modelRow(const std::string& modelId) const {
    const auto found = rows_.find(modelId);
    return found == rows_.end() ? nullptr : found->second;
}

void ModelSettingsTab::download(const std::string& modelId) {
    // A second press before the progress shows would race a second transfer on the same partial file.
    if (downloads_.count(modelId)) return;
    auto job = models_.startDownload(modelId);
    // A null job leaves no entry, so after a rebuild the Download button is enabled again.
    if (!job) return;
    downloads_[modelId] = job;
    // The raw pointer identifies this job inside the handler without the lambda holding a
    // shared_ptr that would keep the job alive.
    ModelDownloadJob* raw = job.get();
    connect(raw, &ModelDownloadJob::finished, this,
            [this, modelId, raw](ModelDownloadJob::Outcome outcome, const QString& errorText) {
                if (outcome == ModelDownloadJob::Outcome::succeeded) models_.refreshInstalledModels();
                if (outcome == ModelDownloadJob::Outcome::failed) showError(errorText);
                const auto found = downloads_.find(modelId);
                // Only this job's entry is erased: if the model was cancelled and downloaded again
                // before this signal came, the newer job stays in the map.
                if (found != downloads_.end() && found->second.get() == raw) downloads_.erase(found);
                rebuildRows();
            });
    // Rebuilt at once: with the id now in downloads_, the row's Download button comes back
    // disabled until progress for the model appears.
    rebuildRows();
}

void ModelSettingsTab::cancel(const std::string& modelId) {
    if (auto found = downloads_.find(modelId); found != downloads_.end()) {
        // The copied handle keeps the job alive through cancel() after its entry is erased, and
        // erasing first leaves a finished handler fired by cancel() nothing to remove.
        auto job = found->second;
        downloads_.erase(found);
        job->cancel();
    }
    // Also a download the setup window started.
    models_.cancelDownload(modelId);
    rebuildRows();
}

void ModelSettingsTab::remove(const std::string& modelId) {
    // A delete that throws is shown in the error alert instead of escaping the button's click
    // handler.
    try {
        models_.deleteModel(modelId);
    } catch (const std::exception& failure) {
        showError(QString::fromUtf8(failure.what()));
    }
}

void ModelSettingsTab::showError(const QString& message) { showErrorAlert(alert_, this, message); }

void ModelSettingsTab::rebuildRows() {
    // Keyboard focus inside a row moves to the same control of the new row.
    std::string focusedModel;
    QString focusedName;
    for (const auto& [id, row] : rows_)
        if (QWidget* focused = QApplication::focusWidget(); focused && row->isAncestorOf(focused)) {
            focusedModel = id;
            // A control is remembered by its accessible name, or by its text when it has none,
            // because the new row holds new widgets that carry the same names.
            focusedName = focused->accessibleName().isEmpty() ? focused->property("text").toString()
                                                              : focused->accessibleName();
        }
    QVBoxLayout* rows = list_->rows();
    // Old rows are hidden now and deleted later, because this method can run inside a click on one
    // of their buttons, as Select changes the selected model, and deleting at once would destroy a
    // button while its clicked signal is still being delivered.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the layout item to the caller, so it is freed here.
        delete item;
    }
    rows_.clear();
    QWidget* card = rows->parentWidget();
    bool anyMultilingual = false;
    for (const auto& model : models_.availableModels()) {
        QWidget* row = makeRow(model, card);
        list_->addRow(row);
        rows_[model.id] = row;
        // One model with more than one language is enough to show the language block.
        anyMultilingual = anyMultilingual || model.languages.size() > 1;
    }
    list_->setVisible(!rows_.empty());
    languageBlock_->setVisible(anyMultilingual);
    const int languageIndex = language_->findData(qtext(settings_.selectedLanguage()));
    // findData gives -1 when the stored language is not in the list, which leaves the box with no
    // current item.
    language_->setCurrentIndex(languageIndex);
    // If the focused control has no counterpart in the new row, such as a Download button that
    // became a progress bar, focus is not restored.
    if (!focusedModel.empty())
        if (QWidget* row = modelRow(focusedModel))
            for (QWidget* control : row->findChildren<QWidget*>())
                if (control->focusPolicy() != Qt::NoFocus && control->isEnabled() &&
                    (control->accessibleName() == focusedName || control->property("text").toString() == focusedName)) {
                    control->setFocus();
                    break;
                }
}

QWidget* ModelSettingsTab::makeRow(const ModelInfo& model, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(qtext(model.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);

    auto* info = new QVBoxLayout;
    info->setSpacing(2);
    auto* title = new QHBoxLayout;
    auto* name = styledLabel(qtext(model.name), TextStyle::body, TextTone::primary, row);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    title->addWidget(name);
    if (models_.isModelInstalled(model.id)) {
        auto* check = new QLabel(row);
        check->setObjectName(QStringLiteral("installed"));
        check->setAccessibleName(QStringLiteral("Installed"));
        setInk(check, FrostInk::active, FrostContrast::graphic);
        setInkedSymbol(check, "checkmark", 12);
        title->addWidget(check);
    }
    title->addStretch();
    info->addLayout(title);
    auto* description = styledLabel(qtext(model.description), TextStyle::caption, TextTone::secondary, row);
    description->setWordWrap(true);
    info->addWidget(description);
    auto* facts = new QHBoxLayout;
    facts->setSpacing(8);
    // The badge text follows the engine type alone: susurra models are labelled GGML and every
    // other engine ONNX.
    const bool whisper = model.engineType == ASREngineType::susurra;
    facts->addWidget(new FrostBadge(whisper ? QStringLiteral("GGML") : QStringLiteral("ONNX"),
                                    whisper ? frostProcessing() : frostAccent(), row));
    facts->addWidget(styledLabel(qtext(model.sizeDescription()), TextStyle::caption2, TextTone::secondary, row));
    QStringList languages;
    for (const auto& language : model.languages) languages << qtext(language);
    facts->addWidget(styledLabel(languages.join(QStringLiteral(", ")), TextStyle::caption2, TextTone::secondary, row));
    facts->addStretch();
    info->addLayout(facts);
    layout->addLayout(info, 1);
    // Stretch 1 on the text column pushes the action control to the right edge.
    layout->addWidget(stateControl(model, row), 0, Qt::AlignVCenter);
    return row;
}

QWidget* ModelSettingsTab::stateControl(const ModelInfo& model, QWidget* parent) {
    const std::string id = model.id;
    const bool installed = models_.isModelInstalled(id);
    auto* control = new QWidget(parent);
    control->setObjectName(QStringLiteral("state"));
    // The order of checks sets the precedence: Active appears only when the selected model is
    // installed, and after that a running download wins over the installed state.
    if (settings_.selectedModelId() == id && installed) {
        auto* layout = new QHBoxLayout(control);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new FrostBadge(QStringLiteral("Active"), frostActive(), control));
        return control;
    }
    const auto& progress = models_.downloadProgress();
    if (const auto found = progress.find(id); found != progress.end()) {
        auto* layout = new QVBoxLayout(control);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* bar = new QProgressBar(control);
        bar->setRange(0, 1000);
        // Progress is a fraction scaled to the bar's range of 0 to 1000, so 0.4257 becomes 425;
        // values outside 0 to 1 are clamped first.
        bar->setValue(int(std::clamp(found->second, 0.0, 1.0) * 1000));
        bar->setTextVisible(false);
        bar->setFixedSize(80, 6);
        bar->setAccessibleName(QStringLiteral("Downloading ") + qtext(model.name));
        auto* cancelButton = captionButton(QStringLiteral("Cancel"), control, TextStyle::caption2);
        cancelButton->setAccessibleName(QStringLiteral("Cancel download of ") + qtext(model.name));
        // The lambda captures a copy of the id, so it does not depend on the ModelInfo the row was
        // built from.
        connect(cancelButton, &QPushButton::clicked, this, [this, id] { cancel(id); });
        layout->addWidget(bar, 0, Qt::AlignHCenter);
        layout->addWidget(cancelButton, 0, Qt::AlignHCenter);
        return control;
    }
    auto* layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    if (installed) {
        auto* select = captionButton(QStringLiteral("Select"), control);
        select->setAccessibleName(QStringLiteral("Select ") + qtext(model.name));
        // Select only writes the setting; selectedModelIdChanged then rebuilds the rows, and this
        // row shows Active.
        connect(select, &QPushButton::clicked, this, [this, id] { settings_.setSelectedModelId(id); });
        auto* trash = symbolButton("trash", QStringLiteral("Delete model ") + qtext(model.name), control);
        connect(trash, &QToolButton::clicked, this, [this, id] { remove(id); });
        layout->addWidget(select);
        layout->addWidget(trash);
        return control;
    }
    auto* get = captionButton(QStringLiteral("Download"), control);
    get->setAccessibleName(QStringLiteral("Download ") + qtext(model.name));
    // Pressed once, it stays off until the progress takes its place.
    get->setEnabled(downloads_.count(id) == 0);
    connect(get, &QPushButton::clicked, this, [this, id, get] {
        get->setEnabled(false);
        download(id);
    });
    layout->addWidget(get);
    return control;
}

}  // namespace sorvano
