#pragma once
// The panel that opens from the tray icon: the dictation state and the hot key, the live input level,
// the last transcription or error with the active profile and mode, and History, Settings, the update
// notice and Quit. It only reads the services' published state and calls its actions; it holds no
// timer and writes to no service.

#include <QWidget>
#include <functional>

#include "Views/FrostTheme.hpp"

class QLabel;
class QToolButton;

namespace sorvano {

class AnimationClock;
class AppState;
class AudioLevelView;
class ClampedLabel;
class FrostBadge;
class FrostPill;
class SettingsManager;
class StatusIndicator;
class UpdaterManager;

/// What the panel's buttons do. An empty action does nothing, except Quit, which then ends the
/// application's event loop.
struct MenuBarActions {
    std::function<void()> onShowHistory;
    std::function<void()> onShowSettings;
    std::function<void()> onOpenMicrophoneSettings;
    std::function<void()> onQuit;
};

class MenuBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 280;

    MenuBarView(AppState& appState, SettingsManager& settingsManager, UpdaterManager& updaterManager,
                MenuBarActions actions, AnimationClock* clock = nullptr, QWidget* parent = nullptr);
    ~MenuBarView() override;

    /// Whether an error asks the user to open the microphone settings: only while the permission is
    /// missing, for an error that mentions microphone permission in any capitalisation.
    static bool offersMicrophoneSettings(const AppState& appState);

    QSize sizeHint() const override;

private:
    void refresh();
    void refreshLevel();
    void build(AnimationClock* clock);
    QToolButton* footerButton(const char* name, const QString& text, const char* symbol, FrostInk ink);

    AppState& appState_;
    SettingsManager& settingsManager_;
    UpdaterManager& updaterManager_;
    MenuBarActions actions_;

    StatusIndicator* indicator_ = nullptr;
    QLabel* status_ = nullptr;
    FrostPill* hotkey_ = nullptr;
    AudioLevelView* level_ = nullptr;
    QWidget* contentDivider_ = nullptr;
    QWidget* content_ = nullptr;
    ClampedLabel* transcription_ = nullptr;
    ClampedLabel* error_ = nullptr;
    QToolButton* microphone_ = nullptr;
    QWidget* badges_ = nullptr;
    FrostBadge* profileBadge_ = nullptr;
    FrostBadge* modeBadge_ = nullptr;
    ClampedLabel* postProcessing_ = nullptr;
    QToolButton* update_ = nullptr;
    QWidget* updateGap_ = nullptr;
};

}  // namespace sorvano
