#pragma once
// The "Hotkey" settings page: the current dictation hot key, the recorder for a new one, the way back
// to Shift + Caps Lock, and what the hot key does in the current mode. A new key reaches the settings
// as one change of the pair, so the hot-key service never registers a half-changed key.

#include "Views/FrostSurfaces.hpp"

class QLabel;
class QPushButton;

namespace sorvano {

class HotkeyRecorder;
class SettingsManager;

class HotkeySettingsTab final : public FrostContentBackground {
    Q_OBJECT
public:
    explicit HotkeySettingsTab(SettingsManager& settings, QWidget* parent = nullptr);

    QLabel* currentHotkey() const { return current_; }
    HotkeyRecorder* recorder() const { return recorder_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* behaviourCaption() const { return behaviour_; }

private:
    void showSettings();

    SettingsManager& settings_;
    QLabel* current_ = nullptr;
    HotkeyRecorder* recorder_ = nullptr;
    QPushButton* reset_ = nullptr;
    QLabel* behaviour_ = nullptr;
};

}  // namespace sorvano
