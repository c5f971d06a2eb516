#include "Views/Setup/SetupPermissions.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include "Coordinator/AppState.hpp"
#include "Support/QtMainThreadExecutor.hpp"

namespace sorvano {

void readPermissionsOffGuiThread(std::shared_ptr<PermissionManager> permissionManager, QObject* context,
                                 std::function<void(PermissionSnapshot)> done) {
    QPointer<QObject> receiver(context);
    // The display is asked here: the X libraries keep one list of displays per extension for the
    // whole process, and the GUI thread is where the rest of the application asks it.
    const bool accessibility = permissionManager->checkAccessibilityPermission();
    QThreadPool::globalInstance()->start([permissionManager = std::move(permissionManager), receiver,
                                          done = std::move(done), accessibility]() mutable {
        PermissionSnapshot snapshot;
        snapshot.accessibility = accessibility;
        snapshot.microphone = permissionManager->microphoneAuthorizationStatus();
        // The pointer is only looked at on the GUI thread, where the receiver lives and dies.
        QtMainThreadExecutor::shared().post([receiver, done = std::move(done), snapshot] {
            if (receiver) done(snapshot);
        });
    });
}

SetupPermissions::SetupPermissions(std::shared_ptr<AppState> appState,
                                   std::shared_ptr<PermissionManager> permissionManager, AnimationClock& clock,
                                   std::function<void()> activate, QObject* parent)
    : QObject(parent),
      appState_(std::move(appState)),
      permissionManager_(std::move(permissionManager)),
      clock_(clock),
      activate_(std::move(activate)) {}

SetupPermissions::~SetupPermissions() = default;

void SetupPermissions::startPolling() {
    pollTimer_.start(clock_, pollInterval, [this] { poll(); });
}

void SetupPermissions::stopPolling() { pollTimer_.stop(); }

void SetupPermissions::setMicrophoneStatus(MicrophoneAuthorizationStatus status) { microphoneStatus_ = status; }

bool SetupPermissions::microphoneNeedsSettings() const {
    return microphoneStatus_ == MicrophoneAuthorizationStatus::denied ||
           microphoneStatus_ == MicrophoneAuthorizationStatus::restricted;
}

QString SetupPermissions::microphoneButtonTitle() const {
    return microphoneNeedsSettings() ? QStringLiteral("Open Settings") : QStringLiteral("Grant");
}

bool SetupPermissions::showsBlockedMicrophoneNote() const {
    return !appState_->hasMicrophonePermission() && microphoneNeedsSettings();
}

QString SetupPermissions::blockedMicrophoneNote() {
    return QStringLiteral(
        "Microphone access is currently blocked. Click \"Open Settings\" and allow Sorvano in Sound > Input.");
}

void SetupPermissions::requestMicrophone() {
    QPointer<SetupPermissions> self(this);
    auto permissionManager = permissionManager_;
    QThreadPool::globalInstance()->start([permissionManager, self] {
        // The completion always arrives later on the GUI thread.
        permissionManager->requestMicrophonePermission([self](bool granted) {
            if (!self) return;
            self->appState_->setHasMicrophonePermission(granted);
            if (self->isPolling()) self->activate_();
        });
    });
}

void SetupPermissions::promptAccessibility() { permissionManager_->promptAccessibilityIfNeeded(); }

void SetupPermissions::poll() {
    // A read that has not come back yet (a stalled sound server) is not joined by another.
    if (reading_) return;
    reading_ = true;
    readPermissionsOffGuiThread(permissionManager_, this, [this](PermissionSnapshot snapshot) {
        reading_ = false;
        apply(snapshot);
    });
}

void SetupPermissions::apply(const PermissionSnapshot& snapshot) {
    const bool microphone = snapshot.microphone == MicrophoneAuthorizationStatus::authorized;
    const bool changed = snapshot.accessibility != appState_->hasAccessibilityPermission() ||
                         microphone != appState_->hasMicrophonePermission();
    microphoneStatus_ = snapshot.microphone;
    appState_->setHasAccessibilityPermission(snapshot.accessibility);
    appState_->setHasMicrophonePermission(microphone);
    emit permissionsRead();
    // A read that lands after the window went away still updates the state, but brings nothing forward.
    if (changed && isPolling()) activate_();
}

}  // namespace sorvano
