#pragma once
// Whether the microphone and the desktop's input and accessibility interfaces may be used, and the
// ways to ask for them. Every platform call is an operation fixed at construction, so the logic that
// uses them runs in tests without a sound server, an X display or a session bus.

#include <functional>
#include <memory>

#include "Shared/MainThreadExecutor.hpp"

namespace sorvano {

/// What the desktop says about microphone use. A plain Linux desktop has no consent prompt: there is
/// a capture device (authorised) or there is none (denied).
enum class MicrophoneAuthorizationStatus { notDetermined, restricted, denied, authorized };

class PermissionManager final {
public:
    using StatusProvider = std::function<MicrophoneAuthorizationStatus()>;
    using AccessRequester = std::function<void(std::function<void(bool)>)>;
    using Action = std::function<void()>;
    using Checker = std::function<bool()>;

    /// An empty operation takes the desktop default (see DesktopPermissions.hpp). Completions of
    /// `requestMicrophonePermission` are posted to `mainExecutor` (the GUI thread's when null).
    explicit PermissionManager(StatusProvider microphoneStatusProvider = {},
                               AccessRequester microphoneAccessRequester = {},
                               Action microphoneSettingsOpener = {},
                               Checker accessibilityChecker = {},
                               Action accessibilityPrompter = {},
                               std::shared_ptr<MainThreadExecutor> mainExecutor = {});

    /// Asked afresh on every call.
    MicrophoneAuthorizationStatus microphoneAuthorizationStatus() const;
    bool checkMicrophonePermission() const;
    bool checkAccessibilityPermission() const;
    /// Always calls the prompter, trusted or not.
    void promptAccessibilityIfNeeded() const;
    void openMicrophoneSettings() const;
    /// The completion always runs later on the main thread, never inside this call. A refusal that
    /// the desktop already knows opens the sound settings once, at once, on the calling thread.
    void requestMicrophonePermission(std::function<void(bool)> completion) const;

private:
    StatusProvider microphoneStatusProvider_;
    AccessRequester microphoneAccessRequester_;
    Action microphoneSettingsOpener_;
    Checker accessibilityChecker_;
    Action accessibilityPrompter_;
    std::shared_ptr<MainThreadExecutor> mainExecutor_;
};

}  // namespace sorvano
