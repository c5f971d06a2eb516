/*
 * Builds the Advanced settings page once, then mirrors SettingsManager into its controls in
 * showSettings and writes each user edit back through one setter per control. showSettings runs at
 * construction and on every settingsChanged or availableModelsChanged, with the controls' signals
 * blocked so that showing a value never writes it back. The selected model's engine type decides
 * whether the susurra group or the parakeet group of streaming controls is visible. Audio devices
 * are listed off the GUI thread each time the page is shown. Export and import go through the file
 * chooser, refuse the settings file itself, and report any failure in an alert.
 */
#include "Views/Settings/AdvancedSettingsTab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QThreadPool>
#include <QVBoxLayout>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Models/ModelManaging.hpp"
#include "Shared/BoundedJson.hpp"
#include "Shared/Files.hpp"
#include "Views/FileChooser.hpp"
#include "Views/Settings/ErrorAlert.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "app/Settings/SettingsManager.hpp"
#include "Views/QtText.hpp"

namespace sorvano {
namespace {

// The title, suggested file name and filter shared by the save chooser and the open chooser.
const FileChoice kSettingsFile{QStringLiteral("Settings"), QStringLiteral("sorvano-settings.json"),
                               QStringLiteral("JSON (*.json)")};

/// The parser's reason without its internal exception tag ("[json.exception.parse_error.101] ").
QString parseFailure(const std::string& bytes) {
    // Returns an empty string when the bytes parse as a JSON object, and a message otherwise; a
    // nesting failure from parseBoundedJson is reported with its own text.
    try {
        const auto document = parseBoundedJson(bytes);
        if (!document.is_object()) return QStringLiteral("The file does not hold a settings object.");
    } catch (const JsonNestingError& failure) {
        return QStringLiteral("The file is no settings document: ") + QString::fromUtf8(failure.what()) + '.';
    } catch (const nlohmann::json::exception& failure) {
        QString reason = QString::fromUtf8(failure.what());
        // Drops everything up to the first ']' and trims the rest, so "[tag] syntax error" becomes
        // "syntax error"; a message without a leading '[' is kept whole.
        if (reason.startsWith('[')) reason = reason.mid(reason.indexOf(']') + 1).trimmed();
        return reason;
    }
    return {};
}

}  // namespace

AdvancedSettingsTab::AdvancedSettingsTab(SettingsManager& settings, ModelManaging& models, FileChooser& files,
                                         DeviceLister listDevices, QWidget* parent)
    : FrostContentBackground(parent), settings_(settings), models_(models), files_(files),
      listDevices_(std::move(listDevices)) {
    setAccessibleName(QStringLiteral("Advanced"));
    auto* content = new QWidget;
    auto* column = groupedFormColumn(content);

    auto* audio = new GroupedFormSection(QStringLiteral("Audio"), content);
    QWidget* audioCard = audio->rows()->parentWidget();
    devices_ = new QComboBox(audioCard);
    devices_->setAccessibleName(QStringLiteral("Audio Device"));
    // Never enabled in this file, so the list is for display only; showDevices({}) gives it the
    // single default entry until the background listing arrives.
    devices_->setEnabled(false);
    auto* deviceRow = new QHBoxLayout;
    auto* deviceLabel = new QLabel(QStringLiteral("Audio Device"), audioCard);
    deviceLabel->setBuddy(devices_);
    deviceRow->addWidget(deviceLabel);
    deviceRow->addStretch();
    deviceRow->addWidget(devices_);
    audio->addRow(deviceRow);
    showDevices({});
    auto* deviceNote = styledLabel(QStringLiteral("Per-device audio routing is coming soon. Sorvano currently uses the "
                                                  "system default microphone."),
                                   TextStyle::caption2, TextTone::secondary, audioCard);
    deviceNote->setWordWrap(true);
    audio->rows()->addWidget(deviceNote);
    auto* vadColumn = new QVBoxLayout;
    vadLabel_ = new QLabel(audioCard);
    vad_ = new QSlider(Qt::Horizontal, audioCard);
    // Values 0–10 stand for tenths: slider value 7 is a sensitivity of 0.7, converted in the
    // valueChanged handler and in showSettings.
    vad_->setRange(0, 10);
    vad_->setSingleStep(1);
    vad_->setPageStep(1);
    vad_->setAccessibleName(QStringLiteral("VAD Sensitivity"));
    vadLabel_->setBuddy(vad_);
    vadColumn->addWidget(vadLabel_);
    vadColumn->addWidget(vad_);
    audio->addRow(vadColumn);
    // Steps of 256 from 256 to 2048.
    chunkSize_ = stepper(QStringLiteral("Capture Chunk Size: "), QString(), 256, 2048, 256, audioCard);
    audio->addRow(chunkSize_);
    column->addWidget(audio);

    auto* streamingSection = new GroupedFormSection(QStringLiteral("Streaming"), content);
    QWidget* streamingCard = streamingSection->rows()->parentWidget();
    streaming_ = new QCheckBox(QStringLiteral("Enable streaming transcription"), streamingCard);
    streamingSection->addRow(streaming_);
    susurra_ = new QWidget(streamingCard);
    auto* susurraColumn = new QVBoxLayout(susurra_);
    susurraColumn->setContentsMargins(0, 0, 0, 0);
    updateInterval_ = stepper(QStringLiteral("Update Interval: "), QStringLiteral(" ms"),
                              int(SettingsManager::susurraUpdateIntervalRangeMs.lower),
                              int(SettingsManager::susurraUpdateIntervalRangeMs.upper), 100, susurra_);
    susurraColumn->addWidget(updateInterval_);
    auto* susurraNote = styledLabel(QStringLiteral("Susurra re-transcribes accumulated audio at this interval. Lower "
                                                   "values give faster updates but use more CPU."),
                                    TextStyle::caption2, TextTone::secondary, susurra_);
    susurraNote->setWordWrap(true);
    susurraColumn->addWidget(susurraNote);
    streamingSection->addRow(susurra_);
    parakeet_ = new QWidget(streamingCard);
    auto* parakeetColumn = new QVBoxLayout(parakeet_);
    parakeetColumn->setContentsMargins(0, 0, 0, 0);
    auto* presetRow = new QHBoxLayout;
    presetRow->addWidget(new QLabel(QStringLiteral("Presets"), parakeet_));
    presetRow->addStretch();
    // presets_ is filled in the order that allStreamingLatencyPresets returns, and presetButton
    // indexes it by the preset's numeric value, so the two orders must agree.
    for (StreamingLatencyPreset preset : allStreamingLatencyPresets()) {
        auto* button = new QPushButton(qtext(displayName(preset)), parakeet_);
        button->setAutoDefault(false);
        // A click only calls applyStreamingPreset; the steppers show new values only when
        // showSettings runs again.
        connect(button, &QPushButton::clicked, this, [this, preset] { settings_.applyStreamingPreset(preset); });
        presets_.push_back(button);
        presetRow->addWidget(button);
    }
    parakeetColumn->addLayout(presetRow);
    // Converts a SettingsManager range into the int pair that a spin box takes.
    auto range = [](IntegerRange r) { return std::pair<int, int>(int(r.lower), int(r.upper)); };
    const auto [durationLow, durationHigh] = range(SettingsManager::streamingChunkDurationRangeMs);
    const auto [leftLow, leftHigh] = range(SettingsManager::streamingLeftContextRangeMs);
    const auto [rightLow, rightHigh] = range(SettingsManager::streamingRightLookaheadRangeMs);
    const auto [rateLow, rateHigh] = range(SettingsManager::streamingMaxUpdateHzRange);
    chunkDuration_ = stepper(QStringLiteral("Chunk Duration: "), QStringLiteral(" ms"), durationLow, durationHigh, 20, parakeet_);
    leftContext_ = stepper(QStringLiteral("Left Context: "), QStringLiteral(" ms"), leftLow, leftHigh, 100, parakeet_);
    rightLookahead_ = stepper(QStringLiteral("Right Lookahead: "), QStringLiteral(" ms"), rightLow, rightHigh, 20, parakeet_);
    updateRate_ = stepper(QStringLiteral("Update Rate Cap: "), QStringLiteral(" Hz"), rateLow, rateHigh, 1, parakeet_);
    for (QSpinBox* box : {chunkDuration_, leftContext_, rightLookahead_, updateRate_}) parakeetColumn->addWidget(box);
    streamingSection->addRow(parakeet_);
    column->addWidget(streamingSection);

    auto* debugSection = new GroupedFormSection(QStringLiteral("Debug"), content);
    debug_ = new QCheckBox(QStringLiteral("Debug logging"), debugSection);
    debugSection->addRow(debug_);
    column->addWidget(debugSection);

    auto* data = new GroupedFormSection(QStringLiteral("Settings Data"), content);
    export_ = new QPushButton(QStringLiteral("Export Settings..."), data);
    import_ = new QPushButton(QStringLiteral("Import Settings..."), data);
    auto* dataRow = new QHBoxLayout;
    for (QPushButton* button : {export_, import_}) {
        button->setAutoDefault(false);
        dataRow->addWidget(button);
    }
    dataRow->addStretch();
    data->addRow(dataRow);
    column->addWidget(data);
    column->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pageScrollArea(content, this));
    // Fills the controls before their signals are connected, so the initial values are not written
    // back to the settings.
    showSettings();

    // Tenths back to a fraction: 7 becomes 0.7.
    connect(vad_, &QSlider::valueChanged, this, [this](int tenths) { settings_.setVadSensitivity(tenths / 10.0); });
    connect(chunkSize_, &QSpinBox::valueChanged, this, [this](int value) { settings_.setStreamingChunkSize(value); });
    // clicked, not toggled: setChecked in showSettings does not emit clicked, so only the user's
    // clicks reach the setter.
    connect(streaming_, &QCheckBox::clicked, this, [this](bool on) { settings_.setStreamingEnabled(on); });
    connect(updateInterval_, &QSpinBox::valueChanged, this,
            [this](int value) { settings_.setSusurraUpdateIntervalMs(value); });
    connect(chunkDuration_, &QSpinBox::valueChanged, this,
            [this](int value) { settings_.setStreamingChunkDurationMs(value); });
    connect(leftContext_, &QSpinBox::valueChanged, this,
            [this](int value) { settings_.setStreamingLeftContextMs(value); });
    connect(rightLookahead_, &QSpinBox::valueChanged, this,
            [this](int value) { settings_.setStreamingRightLookaheadMs(value); });
    connect(updateRate_, &QSpinBox::valueChanged, this, [this](int value) { settings_.setStreamingMaxUpdateHz(value); });
    connect(debug_, &QCheckBox::clicked, this, [this](bool on) { settings_.setDebugLoggingEnabled(on); });
    connect(export_, &QPushButton::clicked, this, &AdvancedSettingsTab::exportSettings);
    connect(import_, &QPushButton::clicked, this, &AdvancedSettingsTab::importSettings);
    connect(&settings_, &SettingsManager::settingsChanged, this, &AdvancedSettingsTab::showSettings);
    connect(&models_, &ModelManaging::availableModelsChanged, this, &AdvancedSettingsTab::showSettings);
}

AdvancedSettingsTab::~AdvancedSettingsTab() = default;

QSpinBox* AdvancedSettingsTab::stepper(const QString& label, const QString& unit, int low, int high, int step,
                                       QWidget* parent) {
    auto* box = new SteppedSpinBox(parent);
    box->setRange(low, high);
    box->setSingleStep(step);
    box->setPrefix(label);
    box->setSuffix(unit);
    // Typed digits apply once, not digit by digit (each value may rebuild the pipeline).
    box->setKeyboardTracking(false);
    // Trimming and chopping the label give the accessible name: "Left Context: " becomes "Left
    // Context:" and then "Left Context".
    box->setAccessibleName(label.trimmed().chopped(1));
    box->setGroupSeparatorShown(false);
    return box;
}

QPushButton* AdvancedSettingsTab::presetButton(StreamingLatencyPreset preset) const {
    return presets_[size_t(preset)];
}

void AdvancedSettingsTab::showEvent(QShowEvent* event) {
    FrostContentBackground::showEvent(event);
    // Lists the devices anew each time the page becomes visible.
    refreshAudioDevices();
}

void AdvancedSettingsTab::refreshAudioDevices() {
    if (!listDevices_) return;
    // The QPointer lets the result be dropped if the page is destroyed before the listing
    // finishes.
    QPointer<AdvancedSettingsTab> page(this);
    // Copied so the pool task holds its own lister and never reads the member from the worker
    // thread.
    DeviceLister list = listDevices_;
    // The sound server may be slow or absent: never ask it on the GUI thread.
    QThreadPool::globalInstance()->start([page, list] {
        auto devices = list();
        // Posts the result to the application object, which lives on the GUI thread, so
        // showDevices runs there.
        QMetaObject::invokeMethod(qApp, [page, devices = std::move(devices)] {
            if (page) page->showDevices(devices);
        });
    });
}

void AdvancedSettingsTab::showDevices(const std::vector<AudioInputDevice>& devices) {
    devices_->clear();
    // "System Default", with data "default", is always the first entry and is selected again after
    // every fill.
    devices_->addItem(QStringLiteral("System Default"), QStringLiteral("default"));
    for (const auto& device : devices) devices_->addItem(QString::fromStdString(device.name), QString::fromStdString(device.uid));
    devices_->setCurrentIndex(0);
    // Emitted after every fill, including the empty one made in the constructor.
    emit audioDevicesRefreshed();
}

void AdvancedSettingsTab::showSettings() {
    // Blocks every edited control's signals for this scope, so setting them from stored values
    // does not call the setters again.
    const QSignalBlocker a(vad_), b(chunkSize_), c(streaming_), d(updateInterval_), e(chunkDuration_), f(leftContext_),
        g(rightLookahead_), h(updateRate_), i(debug_);
    const double sensitivity = settings_.vadSensitivity();
    // A non-finite sensitivity puts the slider at the midpoint 5; a finite one is rounded to
    // tenths, so 0.72 gives 7.
    vad_->setValue(std::isfinite(sensitivity) ? int(std::lround(sensitivity * 10)) : 5);
    vadLabel_->setText(QStringLiteral("VAD Sensitivity: ") + QString::number(sensitivity, 'f', 1));
    chunkSize_->setValue(int(settings_.streamingChunkSize()));
    streaming_->setChecked(settings_.streamingEnabled());
    updateInterval_->setValue(int(settings_.susurraUpdateIntervalMs()));
    chunkDuration_->setValue(int(settings_.streamingChunkDurationMs()));
    leftContext_->setValue(int(settings_.streamingLeftContextMs()));
    rightLookahead_->setValue(int(settings_.streamingRightLookaheadMs()));
    updateRate_->setValue(int(settings_.streamingMaxUpdateHz()));
    debug_->setChecked(settings_.debugLoggingEnabled());
    const auto model = models_.modelInfo(settings_.selectedModelId());
    // With no model info, or with any engine other than susurra, the parakeet controls are shown.
    const bool whisper = model && model->engineType == ASREngineType::susurra;
    susurra_->setVisible(whisper);
    parakeet_->setVisible(!whisper);
}

void AdvancedSettingsTab::exportSettings() {
    const auto path = files_.chooseSaveFile(this, kSettingsFile);
    if (!path) return;
    // Refuses to write over the live settings file when it is chosen as the export target.
    if (settings_.isSettingsFile(path->toStdString())) {
        showErrorAlert(alert_, this,
                       QStringLiteral("Failed to export settings: %1 is the settings file; it was left as it is.").arg(*path));
        return;
    }
    const std::string bytes = settings_.exportSettings();
    // An empty export is treated as a failed serialisation, and nothing is written.
    if (bytes.empty()) {
        showErrorAlert(alert_, this,
                       QStringLiteral("Failed to export settings: the settings could not be written as JSON."));
        return;
    }
    // Written beside the target and moved over it: a failed write leaves the old file whole.
    QSaveFile file(*path);
    // If the open, the full-length write or the commit fails, the file's error string is reported;
    // an uncommitted QSaveFile discards its temporary file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) ||
        !file.commit()) {
        showErrorAlert(alert_, this, QStringLiteral("Failed to export settings: ") + file.errorString());
    }
}

void AdvancedSettingsTab::importSettings() {
    const auto path = files_.chooseOpenFile(this, kSettingsFile);
    if (!path) return;
    if (settings_.isSettingsFile(path->toStdString())) {
        showErrorAlert(alert_, this, QStringLiteral("Failed to import settings: %1 is the settings file, not an export of it.").arg(*path));
        return;
    }
    // A pipe or a device chosen by mistake is refused at once, and no document is read without end.
    std::string bytes;
    try {
        bytes = readDocumentFile(path->toStdString(), SettingsManager::maxDocumentBytes);
    } catch (const FileReadError& failure) {
        showErrorAlert(alert_, this, QStringLiteral("Failed to import settings: ") + qtext(failure.what()));
        return;
    }
    // Parsing is checked before the import, so a malformed file gets the parser's reason instead
    // of an import report.
    if (const QString reason = parseFailure(bytes); !reason.isEmpty()) {
        showErrorAlert(alert_, this, QStringLiteral("Failed to import settings: ") + reason);
        return;
    }
    const auto report = settings_.importSettings(bytes);
    QStringList notImported;
    // Keys are cut to 80 characters, so a long key from the file cannot swell the alert.
    auto name = [](const std::string& key) { return qtext(key).left(80); };
    for (const auto& [key, why] : report.refused) notImported << name(key) + QLatin1Char(' ') + qtext(why);
    for (const auto& key : report.unknown) notImported << name(key) + QStringLiteral(" is no setting");
    // At most five problems are listed: eight give the first five followed by "; and 3 more".
    constexpr qsizetype shown = 5;
    QString list = QStringList(notImported.mid(0, shown)).join(QStringLiteral("; "));
    if (notImported.size() > shown) list += QStringLiteral("; and %1 more").arg(notImported.size() - shown);
    // Nothing applied is an error, whether or not the file named any keys. Some keys applied with
    // others refused or unknown gives a warning. Everything applied shows nothing.
    if (report.applied.empty()) {
        showErrorAlert(alert_, this, QStringLiteral("Failed to import settings: the file sets nothing") +
                                         (list.isEmpty() ? QString() : QStringLiteral(" (") + list + QLatin1Char(')')));
    } else if (!list.isEmpty()) {
        showErrorAlert(alert_, this, QStringLiteral("Some settings were not imported: ") + list);
    }
}

}  // namespace sorvano
