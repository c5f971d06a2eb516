#pragma once
// The global hot key as the coordinator drives it, until the desktop's hot-key interface is in place:
// callers set the callbacks and the mode, then register a key; callbacks arrive on the GUI thread.

#include <cstdint>
#include <functional>
#include <string>

#include "Settings/SettingsTypes.hpp"

namespace sorvano {

class CoordinatorHotkeys {
public:
    virtual ~CoordinatorHotkeys() = default;

    /// True to start recording, false to stop it.
    std::function<void(bool)> onRecordingToggle;
    /// A user-facing message when the hot key could not be registered.
    std::function<void(const std::string&)> onRegistrationIssue;
    HotkeyMode mode = HotkeyMode::pushToTalk;

    /// Key code 0 with no modifiers is the default, Shift + Caps Lock. Any earlier registration ends first.
    virtual void registerHotkey(uint32_t keyCode, uint64_t modifiers) = 0;
    void registerDefault() { registerHotkey(0, 0); }
    /// Ends any registration and forgets the recording state without calling back.
    virtual void unregister() = 0;
};

}  // namespace sorvano
