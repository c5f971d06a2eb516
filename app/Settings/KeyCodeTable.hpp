#pragma once
// The key codes and modifier bits of the stored hot key, their names, and their X11 equivalents.
//
// The settings file and the settings export keep the hot key in one fixed, device-independent format:
// a key code (letters A = 0, S = 1, ..., Space = 49, Home = 115, ...) and a modifier word whose bits are
// Shift 0x20000, Control 0x40000, Option 0x80000 and Command 0x100000. Key code 0 with no modifier bit
// set stands for the default hot key, Shift + Caps Lock. The hot-key service translates the pair to X
// keysyms and modifier masks when it registers the key, and back when it records one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvano {

inline constexpr uint64_t kModifierShift = 0x20000;
inline constexpr uint64_t kModifierControl = 0x40000;
inline constexpr uint64_t kModifierOption = 0x80000;
inline constexpr uint64_t kModifierCommand = 0x100000;

/// The four X core modifier masks the stored bits map to (ShiftMask, ControlMask, Mod1Mask, Mod4Mask).
extern const unsigned kXShiftMask;
extern const unsigned kXControlMask;
extern const unsigned kXAltMask;
extern const unsigned kXSuperMask;

/// Well-known stored key codes that other services refer to by name.
inline constexpr uint32_t kKeyCodeA = 0;
inline constexpr uint32_t kKeyCodeReturn = 36;
inline constexpr uint32_t kKeyCodeSpace = 49;
inline constexpr uint32_t kKeyCodeEscape = 53;
inline constexpr uint32_t kKeyCodeCapsLock = 57;

struct KeyCodeEntry {
    uint32_t keyCode = 0;
    /// The name shown in hot-key texts; empty for keys shown as "Key(<code>)" (Home, the keypad, ...).
    std::string_view name;
    /// The X keysym of the key (unshifted; letters lower-case).
    uint32_t keysym = 0;
    /// A modifier key itself (Shift, Control, Alt, Super, left or right): a hot key of its own only with
    /// care, since it is also pressed as part of other combinations.
    bool isModifierKey = false;
};

/// Every key code the stored format knows, in ascending order of key code.
std::span<const KeyCodeEntry> keyCodeTable();
/// The entry of a key code, or null when the format has no key with that code.
const KeyCodeEntry* keyCodeEntry(uint32_t keyCode);

/// The key's display name: "A", "7", "=", "Space", "F12", "Left", ...; "Key(115)" for codes without one.
std::string keyCodeName(uint32_t keyCode);
/// The hot-key text, e.g. "Alt + Super + Space": the modifier words in the order Control, Alt, Shift,
/// Super, then the key's name, joined by " + ". Key code 0 without modifiers reads "Shift + Caps Lock".
/// Modifier bits other than the four are ignored.
std::string hotkeyDisplayString(uint32_t keyCode, uint64_t modifiers);

/// The X keysym of a stored key code, or none when the code has no key here.
std::optional<uint32_t> keysymForKeyCode(uint32_t keyCode);
/// The stored key code of an X keysym; letters match in either case. None for keysyms the format lacks.
std::optional<uint32_t> keyCodeForKeysym(uint32_t keysym);

/// The X modifier mask of a stored modifier word (unknown bits dropped).
unsigned xModifierMask(uint64_t modifiers);
/// The stored modifier word of an X modifier state (Shift, Control, Mod1 and Mod4; other bits dropped).
uint64_t modifiersFromXMask(unsigned mask);

}  // namespace sorvano
