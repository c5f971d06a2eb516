/*
 * Decides, from each Caps Lock or Shift event and each registered key's press and release, whether
 * recording starts or stops, keeping one recording flag that reset clears and every handler reads
 * and flips.
 */
#include "Desktop/Hotkeys/CapsLockStateMachine.hpp"

#include "Settings/KeyCodeTable.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

void CapsLockStateMachine::reset(uint64_t requiredModifiers) {
    // Only the four modifier bits are kept; kCapsLockFlag or any other bit in the setting is
    // dropped.
    required_ = requiredModifiers & (kModifierShift | kModifierControl | kModifierOption | kModifierCommand);
    isRecording_ = false;
}

bool CapsLockStateMachine::hasRequiredModifiers(uint64_t flags) const {
    for (const uint64_t bit : {kModifierShift, kModifierControl, kModifierOption, kModifierCommand})
        if ((required_ & bit) && !(flags & bit)) return false;
    return true;
}

TapDecision CapsLockStateMachine::handle(TapKey key, uint64_t flags, HotkeyMode mode) {
    using Restore = TapDecision::RestoreCapsLock;
    const bool pushToTalk = mode == HotkeyMode::pushToTalk;
    if (key == TapKey::leftShift || key == TapKey::rightShift) {
        // Flags are the state after the event, so releasing one Shift while the other is held
        // keeps push-to-talk recording.
        if (isRecording_ && pushToTalk && !(flags & kModifierShift)) {
            isRecording_ = false;
            Log::debug("Hotkey stop: shift released");
            return {false, Restore::no, false};
        }
        return {};
    }
    if (key != TapKey::capsLock) return {};
    if (hasRequiredModifiers(flags)) {
        if (!pushToTalk) {
            isRecording_ = !isRecording_;
            Log::debug(std::string("Hotkey toggle: now recording=") + (isRecording_ ? "true" : "false"));
        } else if (!isRecording_) {
            isRecording_ = true;
            Log::debug("Hotkey start: push-to-talk");
        } else {
            isRecording_ = false;
            Log::debug("Hotkey stop: push-to-talk second press");
        }
        // For example, push-to-talk, not recording, Caps Lock with Shift required and held gives
        // {true, beforeCallback, swallowed}.
        return {isRecording_, Restore::beforeCallback, true};
    }
    // Caps Lock without the required modifiers ends a push-to-talk recording, and the lock is
    // restored only after the callback.
    if (isRecording_ && pushToTalk) {
        isRecording_ = false;
        Log::debug("Hotkey stop: caps lock without required modifiers");
        return {false, Restore::afterCallback, true};
    }
    return {};
}

std::optional<bool> CapsLockStateMachine::registeredKeyDown(HotkeyMode mode) {
    if (mode == HotkeyMode::toggle) {
        isRecording_ = !isRecording_;
        return isRecording_;
    }
    // A second press while recording calls nothing back; only the release stops push-to-talk.
    if (isRecording_) return std::nullopt;
    isRecording_ = true;
    return true;
}

std::optional<bool> CapsLockStateMachine::registeredKeyUp(HotkeyMode mode) {
    if (mode == HotkeyMode::toggle || !isRecording_) return std::nullopt;
    isRecording_ = false;
    return false;
}

}  // namespace sorvano
