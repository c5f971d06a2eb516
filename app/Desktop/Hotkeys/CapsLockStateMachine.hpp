#pragma once
// What a Caps Lock or Shift event does to the recording while the hot key is on Caps Lock, and what
// a press and release of a registered key does. Pure logic: the X11 manager feeds it events.

#include <cstdint>
#include <optional>

#include "Settings/SettingsTypes.hpp"

namespace sorvano {

/// Event flag of a locked Caps Lock, next to the stored modifier bits (Shift 0x20000, ...).
inline constexpr uint64_t kCapsLockFlag = 0x10000;

enum class TapKey { capsLock, leftShift, rightShift, other };

struct TapDecision {
    /// Whether the lock the press changed goes back to what it was before it, and when.
    enum class RestoreCapsLock { no, beforeCallback, afterCallback };
    /// The value to call back with, none for no callback.
    std::optional<bool> callback;
    RestoreCapsLock restoreCapsLock = RestoreCapsLock::no;
    /// The event was acted on (on X11 the focused window still sees the key).
    bool swallowed = false;
    bool operator==(const TapDecision&) const = default;
};

class CapsLockStateMachine {
public:
    /// Starts a registration: modifiers that must be held with Caps Lock (only the four modifier
    /// bits count), not recording.
    void reset(uint64_t requiredModifiers);
    /// `flags`: the modifiers held once the event has happened.
    TapDecision handle(TapKey key, uint64_t flags, HotkeyMode mode);
    bool hasRequiredModifiers(uint64_t flags) const;
    /// Whether `handle` would start a recording for the event.
    bool wouldStart(TapKey key, uint64_t flags) const {
        return key == TapKey::capsLock && !isRecording_ && hasRequiredModifiers(flags);
    }

    /// A registered key: the press and the release; none when nothing is to be called back.
    std::optional<bool> registeredKeyDown(HotkeyMode mode);
    std::optional<bool> registeredKeyUp(HotkeyMode mode);

    bool isRecording() const { return isRecording_; }
    uint64_t requiredModifiers() const { return required_; }

private:
    uint64_t required_ = 0;
    bool isRecording_ = false;
};

}  // namespace sorvano
