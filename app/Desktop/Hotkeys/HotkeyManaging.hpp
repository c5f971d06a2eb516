#pragma once
// The global hot key as the coordinator drives it: callers set the callbacks and the mode, then
// register a key; callbacks arrive on the GUI thread. Tests of the coordinator use the fake below,
// which calls the callbacks when told to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Settings/SettingsTypes.hpp"

namespace sorvano {

class HotkeyManaging {
public:
    virtual ~HotkeyManaging() = default;

    /// True to start recording, false to stop it.
    std::function<void(bool)> onRecordingToggle;
    /// Just before the recording callback of a press whose grab took the keyboard, and with it the
    /// focus, from the focused window for a moment (a registered key's): an input method ends what it
    /// composed there as the focus leaves. `since`: a moment before the press came, after what came
    /// before it; whatever the press caused is told after it.
    std::function<void(std::chrono::steady_clock::time_point since)> onFocusTaken;
    /// A user-facing message when the hot key could not be registered.
    std::function<void(const std::string&)> onRegistrationIssue;
    /// Read at every Caps Lock event, and by another key when it is registered.
    HotkeyMode mode = HotkeyMode::pushToTalk;

    /// Registers a key by its stored key code and modifier word (the settings' format); key code 0
    /// with no modifiers is the default, Shift + Caps Lock. A code the key table does not know
    /// counts as Caps Lock with the given modifiers. Any earlier registration ends first.
    virtual void registerHotkey(uint32_t keyCode, uint64_t modifiers) = 0;
    /// Shift + Caps Lock.
    void registerDefault() { registerHotkey(0, 0); }
    /// Ends any registration and forgets the recording state without calling back.
    virtual void unregister() = 0;
};

/// Records registrations; `press` plays a hot-key callback.
class FakeHotkeyManager final : public HotkeyManaging {
public:
    void registerHotkey(uint32_t keyCode, uint64_t modifiers) override {
        registered = true;
        lastKeyCode = keyCode;
        lastModifiers = modifiers;
        ++registrations;
    }
    void unregister() override {
        registered = false;
        ++unregistrations;
    }
    void press(bool start) {
        if (onRecordingToggle) onRecordingToggle(start);
    }

    bool registered = false;
    uint32_t lastKeyCode = 0;
    uint64_t lastModifiers = 0;
    int registrations = 0;
    int unregistrations = 0;
};

}  // namespace sorvano
