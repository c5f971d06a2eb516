/*
 * Holds the single table of stored key codes, with each key's display name and unshifted X keysym,
 * and converts hot keys between the stored format and X11 in both directions. Lookups by key code
 * binary-search the table, which a compile-time check keeps sorted; lookups by keysym scan it. A
 * fixed list of four modifiers ties each stored bit to its X mask and display word, and its order
 * sets the order of words in hot-key texts.
 */
#include "app/Settings/KeyCodeTable.hpp"

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace sorvano {

// These definitions give the X masks to code that sees only the header's extern declarations,
// without including the X11 headers.
const unsigned kXShiftMask = ShiftMask;
const unsigned kXControlMask = ControlMask;
const unsigned kXAltMask = Mod1Mask;
const unsigned kXSuperMask = Mod4Mask;

namespace {

// The codes are not contiguous: 52, 63, 66, 68, 70, 72 to 74, 77, 93 to 95, 102, 104, 108, 110 and
// 112 have no entry, so keyCodeEntry returns null for them.
constexpr KeyCodeEntry kTable[] = {
    {0, "A", XK_a},
    {1, "S", XK_s},
    {2, "D", XK_d},
    {3, "F", XK_f},
    {4, "H", XK_h},
    {5, "G", XK_g},
    {6, "Z", XK_z},
    {7, "X", XK_x},
    {8, "C", XK_c},
    {9, "V", XK_v},
    {10, "", XK_section},  // the extra key of ISO keyboards
    {11, "B", XK_b},
    {12, "Q", XK_q},
    {13, "W", XK_w},
    {14, "E", XK_e},
    {15, "R", XK_r},
    {16, "Y", XK_y},
    {17, "T", XK_t},
    {18, "1", XK_1},
    {19, "2", XK_2},
    {20, "3", XK_3},
    {21, "4", XK_4},
    {22, "6", XK_6},
    {23, "5", XK_5},
    {24, "=", XK_equal},
    {25, "9", XK_9},
    {26, "7", XK_7},
    {27, "-", XK_minus},
    {28, "8", XK_8},
    {29, "0", XK_0},
    {30, "]", XK_bracketright},
    {31, "O", XK_o},
    {32, "U", XK_u},
    {33, "[", XK_bracketleft},
    {34, "I", XK_i},
    {35, "P", XK_p},
    {36, "Return", XK_Return},
    {37, "L", XK_l},
    {38, "J", XK_j},
    {39, "'", XK_apostrophe},
    {40, "K", XK_k},
    {41, ";", XK_semicolon},
    {42, "\\", XK_backslash},
    {43, ",", XK_comma},
    {44, "/", XK_slash},
    {45, "N", XK_n},
    {46, "M", XK_m},
    {47, ".", XK_period},
    {48, "Tab", XK_Tab},
    {49, "Space", XK_space},
    {50, "`", XK_grave},
    {51, "Delete", XK_BackSpace},  // the key left of the backspace position deletes backwards
    {53, "Escape", XK_Escape},
    {54, "", XK_Super_R, true},
    {55, "", XK_Super_L, true},
    {56, "", XK_Shift_L, true},
    {57, "Caps Lock", XK_Caps_Lock},
    {58, "", XK_Alt_L, true},
    {59, "", XK_Control_L, true},
    {60, "", XK_Shift_R, true},
    {61, "", XK_Alt_R, true},
    {62, "", XK_Control_R, true},
    {64, "", XK_F17},
    {65, "", XK_KP_Decimal},
    {67, "", XK_KP_Multiply},
    {69, "", XK_KP_Add},
    {71, "Clear", XK_Clear},
    {75, "", XK_KP_Divide},
    {76, "Enter", XK_KP_Enter},
    {78, "", XK_KP_Subtract},
    {79, "", XK_F18},
    {80, "", XK_F19},
    {81, "", XK_KP_Equal},
    {82, "", XK_KP_0},
    {83, "", XK_KP_1},
    {84, "", XK_KP_2},
    {85, "", XK_KP_3},
    {86, "", XK_KP_4},
    {87, "", XK_KP_5},
    {88, "", XK_KP_6},
    {89, "", XK_KP_7},
    {90, "", XK_F20},
    {91, "", XK_KP_8},
    {92, "", XK_KP_9},
    {96, "F5", XK_F5},
    {97, "F6", XK_F6},
    {98, "F7", XK_F7},
    {99, "F3", XK_F3},
    {100, "F8", XK_F8},
    {101, "F9", XK_F9},
    {103, "F11", XK_F11},
    {105, "F13", XK_F13},
    {106, "", XK_F16},
    {107, "F14", XK_F14},
    {109, "F10", XK_F10},
    {111, "F12", XK_F12},
    {113, "F15", XK_F15},
    {114, "", XK_Help},
    {115, "", XK_Home},
    {116, "", XK_Prior},
    {117, "", XK_Delete},  // forward delete
    {118, "F4", XK_F4},
    {119, "", XK_End},
    {120, "F2", XK_F2},
    {121, "", XK_Next},
    {122, "F1", XK_F1},
    {123, "Left", XK_Left},
    {124, "Right", XK_Right},
    {125, "Down", XK_Down},
    {126, "Up", XK_Up},
};

// Requires strictly ascending codes, so a repeated code fails as well as one out of order, and the
// static_assert below then stops the build.
constexpr bool ascending() {
    for (size_t i = 1; i < std::size(kTable); ++i)
        if (kTable[i - 1].keyCode >= kTable[i].keyCode) return false;
    return true;
}
static_assert(ascending(), "the key table is searched by key code and must stay sorted");

// Ties one stored modifier bit to its X core mask and its display word. Every modifier conversion
// below walks kModifiers, so a row added there reaches all of them.
struct ModifierBit {
    uint64_t flag;
    unsigned xMask;
    const char* word;
};

// The order in which hot-key texts list the modifiers.
constexpr std::array<ModifierBit, 4> kModifiers{{
    {kModifierControl, ControlMask, "Control"},
    {kModifierOption, Mod1Mask, "Alt"},
    {kModifierShift, ShiftMask, "Shift"},
    {kModifierCommand, Mod4Mask, "Super"},
}};

}  // namespace

std::span<const KeyCodeEntry> keyCodeTable() { return kTable; }

const KeyCodeEntry* keyCodeEntry(uint32_t keyCode) {
    // lower_bound yields the first entry whose code is not below the one asked for; for 52 it
    // lands on 53, Escape, and the equality test then returns null.
    auto it = std::lower_bound(std::begin(kTable), std::end(kTable), keyCode,
                               [](const KeyCodeEntry& entry, uint32_t code) { return entry.keyCode < code; });
    if (it == std::end(kTable) || it->keyCode != keyCode) return nullptr;
    return &*it;
}

std::string keyCodeName(uint32_t keyCode) {
    const KeyCodeEntry* entry = keyCodeEntry(keyCode);
    // A code with no entry and an entry with an empty name both read as Key(n); for example, 115
    // gives "Key(115)".
    if (entry && !entry->name.empty()) return std::string(entry->name);
    return "Key(" + std::to_string(keyCode) + ")";
}

std::string hotkeyDisplayString(uint32_t keyCode, uint64_t modifiers) {
    // This pair is the stored default, so code 0 without modifiers never reads as "A". With any
    // modifier bit set, code 0 reads as A, for example "Control + A".
    if (keyCode == 0 && modifiers == 0) return "Shift + Caps Lock";
    std::string text;
    // Walking kModifiers rather than the bits fixes the order: code 49 with 0x20000 | 0x40000
    // reads "Control + Shift + Space".
    for (const ModifierBit& bit : kModifiers) {
        if ((modifiers & bit.flag) == 0) continue;
        text += bit.word;
        text += " + ";
    }
    return text + keyCodeName(keyCode);
}

std::optional<uint32_t> keysymForKeyCode(uint32_t keyCode) {
    const KeyCodeEntry* entry = keyCodeEntry(keyCode);
    if (!entry) return std::nullopt;
    return entry->keysym;
}

std::optional<uint32_t> keyCodeForKeysym(uint32_t keysym) {
    // The table stores letters lower-case, so upper-case letters are shifted by the fixed offset:
    // XK_Q becomes XK_q and finds code 12. Other shifted keysyms are not folded and find no entry.
    if (keysym >= XK_A && keysym <= XK_Z) keysym = keysym - XK_A + XK_a;
    // A linear scan that returns the code of the first entry carrying that keysym.
    for (const KeyCodeEntry& entry : kTable)
        if (entry.keysym == keysym) return entry.keyCode;
    return std::nullopt;
}

unsigned xModifierMask(uint64_t modifiers) {
    unsigned mask = 0;
    // Stored bits outside the four match no row and are dropped; Control | Command gives
    // ControlMask | Mod4Mask.
    for (const ModifierBit& bit : kModifiers)
        if (modifiers & bit.flag) mask |= bit.xMask;
    return mask;
}

uint64_t modifiersFromXMask(unsigned mask) {
    uint64_t modifiers = 0;
    // Only the four masks are tested, so other X state bits, such as LockMask or Mod2Mask, add
    // nothing to the result.
    for (const ModifierBit& bit : kModifiers)
        if (mask & bit.xMask) modifiers |= bit.flag;
    return modifiers;
}

}  // namespace sorvano
