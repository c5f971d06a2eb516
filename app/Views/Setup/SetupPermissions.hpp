#pragma once
// The setup window's side of the two permissions: the one-second poll that keeps the application
// state current while the window is up and brings the window forward when a permission changes, the
// microphone request, and what the microphone row and the blocked-microphone note show.
//
// Asking the sound server can stall, so the microphone's status and its request are read on a pool
// thread and applied on the GUI thread; the display (for synthetic input) is asked on the GUI thread.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "Services/PermissionManager.hpp"
#include "Views/Setup/SetupWidgets.hpp"

namespace sorvano {

class AppState;
class AnimationClock;

struct PermissionSnapshot {
    MicrophoneAuthorizationStatus microphone = MicrophoneAuthorizationStatus::notDetermined;
    bool accessibility = false;
};

/// Reads both permissions (the microphone on a pool thread); `done` runs on the GUI thread unless
/// `context` is gone.
void readPermissionsOffGuiThread(std::shared_ptr<PermissionManager> permissionManager, QObject* context,
                                 std::function<void(PermissionSnapshot)> done);

class SetupPermissions : public QObject {
    Q_OBJECT
public:
    static constexpr double pollInterval = 1.0;

    /// `activate` brings the setup window to the front.
    SetupPermissions(std::shared_ptr<AppState> appState, std::shared_ptr<PermissionManager> permissionManager,
                     AnimationClock& clock, std::function<void()> activate, QObject* parent = nullptr);
    ~SetupPermissions() override;

    void startPolling();
    void stopPolling();
    bool isPolling() const { return pollTimer_.isActive(); }

    /// The status last read; before the first read, the one the window was opened with, else none.
    std::optional<MicrophoneAuthorizationStatus> microphoneStatus() const { return microphoneStatus_; }
    void setMicrophoneStatus(MicrophoneAuthorizationStatus status);

    /// Denied or restricted: the system will not ask, only its settings can change it.
    bool microphoneNeedsSettings() const;
    QString microphoneButtonTitle() const;
    /// The note under the rows: microphone not granted and only the settings can grant it.
    bool showsBlockedMicrophoneNote() const;
    static QString blockedMicrophoneNote();

    /// The microphone row's action, whichever title it shows: asks (undecided) or opens the sound
    /// settings (blocked); the answer is written to the application state and the window activated.
    void requestMicrophone();
    /// The accessibility row's action.
    void promptAccessibility();

    /// One poll tick: reads both permissions and applies them when the read returns.
    void poll();

signals:
    /// After a read of both permissions was applied (the microphone status may have changed).
    void permissionsRead();

private:
    void apply(const PermissionSnapshot& snapshot);

    std::shared_ptr<AppState> appState_;
    std::shared_ptr<PermissionManager> permissionManager_;
    AnimationClock& clock_;
    std::function<void()> activate_;
    setup::RepeatingCall pollTimer_;
    std::optional<MicrophoneAuthorizationStatus> microphoneStatus_;
    bool reading_ = false;
};

}  // namespace sorvano
