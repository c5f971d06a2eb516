#pragma once
// The "General" settings page: start at login, sound cues, update checks, the dictation mode and the
// overlay position. Controls write straight into the settings and the update state; the login item is
// registered here, and only when the user turns the switch.

#include <QPointer>
#include <memory>

#include "Services/LoginItemService.hpp"
#include "Views/FrostSurfaces.hpp"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;

namespace sorvano {

class SettingsManager;
class UpdaterManager;

class GeneralSettingsTab final : public FrostContentBackground {
    Q_OBJECT
public:
    GeneralSettingsTab(SettingsManager& settings, UpdaterManager& updater, std::shared_ptr<LoginItemService> loginItem,
                       QWidget* parent = nullptr);

    QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }
    QCheckBox* soundEffectsToggle() const { return soundEffects_; }
    QCheckBox* automaticUpdatesToggle() const { return automaticUpdates_; }
    QPushButton* checkForUpdatesButton() const { return checkNow_; }
    /// Buttons carry the case as their id.
    QButtonGroup* modeButtons() const { return modes_; }
    QButtonGroup* positionButtons() const { return positions_; }
    QLabel* modeCaption() const { return modeCaption_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showSettings();
    /// The user turned the switch: register or unregister, falling back to the last known state.
    void updateLoginItem(bool enabled);

    SettingsManager& settings_;
    UpdaterManager& updater_;
    std::shared_ptr<LoginItemService> loginItem_;
    /// What the autostart folder said when the page was last shown or last changed.
    bool loginItemEnabled_ = false;

    QCheckBox* launchAtLogin_ = nullptr;
    QCheckBox* soundEffects_ = nullptr;
    QCheckBox* automaticUpdates_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QButtonGroup* modes_ = nullptr;
    QLabel* modeCaption_ = nullptr;
    QButtonGroup* positions_ = nullptr;
};

}  // namespace sorvano
