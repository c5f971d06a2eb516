/*
 * Each empty operation is filled with its desktop default once, at construction, and every member
 * then calls only the operation it holds. A microphone request reads the status once and takes one
 * of three paths: authorised answers true, not yet determined hands the requester a wrapped
 * completion, and anything else answers false and opens the sound settings. Every answer goes
 * through the executor before the caller's completion runs.
 */
#include "Services/PermissionManager.hpp"

#include "Services/DesktopPermissions.hpp"
#include "Support/QtMainThreadExecutor.hpp"

namespace sorvano {

// A non-empty std::function is moved in as given. The shared Qt executor is wrapped with a deleter
// that does nothing, so releasing the last copy of mainExecutor_ never deletes it.
PermissionManager::PermissionManager(StatusProvider microphoneStatusProvider,
                                     AccessRequester microphoneAccessRequester, Action microphoneSettingsOpener,
                                     Checker accessibilityChecker, Action accessibilityPrompter,
                                     std::shared_ptr<MainThreadExecutor> mainExecutor)
    : microphoneStatusProvider_(microphoneStatusProvider ? std::move(microphoneStatusProvider)
                                                         : StatusProvider([] { return desktop::microphoneStatus(); })),
      microphoneAccessRequester_(microphoneAccessRequester ? std::move(microphoneAccessRequester)
                                                           : AccessRequester([](std::function<void(bool)> completion) {
                                                                 desktop::requestMicrophoneAccess(std::move(completion));
                                                             })),
      microphoneSettingsOpener_(microphoneSettingsOpener ? std::move(microphoneSettingsOpener)
                                                         : Action([] { desktop::openSoundSettings(); })),
      accessibilityChecker_(accessibilityChecker ? std::move(accessibilityChecker)
                                                 : Checker(desktop::displayOffersSyntheticInput)),
      accessibilityPrompter_(accessibilityPrompter ? std::move(accessibilityPrompter)
                                                   : Action(desktop::enableAccessibilityBus)),
      mainExecutor_(mainExecutor ? std::move(mainExecutor)
                                 : std::shared_ptr<MainThreadExecutor>(&QtMainThreadExecutor::shared(),
                                                                       [](MainThreadExecutor*) {})) {}

MicrophoneAuthorizationStatus PermissionManager::microphoneAuthorizationStatus() const {
    return microphoneStatusProvider_();
}

// Only authorized counts; notDetermined, restricted and denied all read as false.
bool PermissionManager::checkMicrophonePermission() const {
    return microphoneAuthorizationStatus() == MicrophoneAuthorizationStatus::authorized;
}

bool PermissionManager::checkAccessibilityPermission() const { return accessibilityChecker_(); }

void PermissionManager::promptAccessibilityIfNeeded() const { accessibilityPrompter_(); }

void PermissionManager::openMicrophoneSettings() const { microphoneSettingsOpener_(); }

void PermissionManager::requestMicrophonePermission(std::function<void(bool)> completion) const {
    // The executor is copied into the lambda, so the wrapped answer keeps it alive even if the
    // requester calls back after this manager is gone.
    auto executor = mainExecutor_;
    auto answer = [executor, completion = std::move(completion)](bool granted) {
        // An answer known at once is posted too, so the completion never runs inside this call. An
        // empty completion is checked only when the posted task runs.
        executor->post([completion, granted] {
            if (completion) completion(granted);
        });
    };
    switch (microphoneAuthorizationStatus()) {
    case MicrophoneAuthorizationStatus::authorized:
        answer(true);
        return;
    case MicrophoneAuthorizationStatus::notDetermined:
        // The requester receives the wrapped answer, so the completion goes through the executor
        // on whatever thread the requester calls back.
        microphoneAccessRequester_(std::move(answer));
        return;
    default:  // restricted, denied, and any value this code does not know
        answer(false);
        microphoneSettingsOpener_();
        return;
    }
}

}  // namespace sorvano
