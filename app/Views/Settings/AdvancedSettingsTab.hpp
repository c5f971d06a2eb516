#pragma once
// The "Advanced" settings page: capture and voice-detection tuning, the streaming values of the
// selected model's engine (presets and four values for Parakeet, the update interval for Whisper), debug
// logging, and the settings file's export and import. The input devices are listed, not chosen: capture
// always opens the system's default microphone.

#include <QPointer>
#include <functional>
#include <vector>

#include "Services/AudioInputDevices.hpp"
#include "app/Settings/SettingsTypes.hpp"
#include "Views/FrostSurfaces.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QSlider;
class QSpinBox;

namespace sorvano {

class FileChooser;
class ModelManaging;
class SettingsManager;

class AdvancedSettingsTab final : public FrostContentBackground {
    Q_OBJECT
public:
    using DeviceLister = std::function<std::vector<AudioInputDevice>()>;
    /// `listDevices` runs on a worker each time the page is shown.
    AdvancedSettingsTab(SettingsManager& settings, ModelManaging& models, FileChooser& files, DeviceLister listDevices,
                        QWidget* parent = nullptr);
    ~AdvancedSettingsTab() override;

    QComboBox* devicePicker() const { return devices_; }
    QSlider* vadSlider() const { return vad_; }
    QLabel* vadLabel() const { return vadLabel_; }
    QSpinBox* chunkSizeStepper() const { return chunkSize_; }
    QCheckBox* streamingToggle() const { return streaming_; }
    /// The Whisper engine's controls and the Parakeet engine's; one of them is shown.
    QWidget* susurraControls() const { return susurra_; }
    QWidget* parakeetControls() const { return parakeet_; }
    QSpinBox* updateIntervalStepper() const { return updateInterval_; }
    QSpinBox* chunkDurationStepper() const { return chunkDuration_; }
    QSpinBox* leftContextStepper() const { return leftContext_; }
    QSpinBox* rightLookaheadStepper() const { return rightLookahead_; }
    QSpinBox* updateRateStepper() const { return updateRate_; }
    QPushButton* presetButton(StreamingLatencyPreset preset) const;
    QCheckBox* debugToggle() const { return debug_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* importButton() const { return import_; }
    QMessageBox* errorAlert() const { return alert_; }

    void exportSettings();
    void importSettings();

signals:
    /// The device list was read again.
    void audioDevicesRefreshed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshAudioDevices();
    void showDevices(const std::vector<AudioInputDevice>& devices);
    void showSettings();
    QSpinBox* stepper(const QString& label, const QString& unit, int low, int high, int step, QWidget* parent);

    SettingsManager& settings_;
    ModelManaging& models_;
    FileChooser& files_;
    DeviceLister listDevices_;
    QComboBox* devices_ = nullptr;
    QSlider* vad_ = nullptr;
    QLabel* vadLabel_ = nullptr;
    QSpinBox* chunkSize_ = nullptr;
    QCheckBox* streaming_ = nullptr;
    QWidget* susurra_ = nullptr;
    QSpinBox* updateInterval_ = nullptr;
    QWidget* parakeet_ = nullptr;
    std::vector<QPushButton*> presets_;
    QSpinBox* chunkDuration_ = nullptr;
    QSpinBox* leftContext_ = nullptr;
    QSpinBox* rightLookahead_ = nullptr;
    QSpinBox* updateRate_ = nullptr;
    QCheckBox* debug_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* import_ = nullptr;
    QPointer<QMessageBox> alert_;
};

}  // namespace sorvano
