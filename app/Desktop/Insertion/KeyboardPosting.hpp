#pragma once
// Synthetic keyboard input as the injection service uses it. The X11 implementation posts through
// XTest; tests of the service's logic use a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Desktop/Insertion/ClipboardAccessing.hpp"
#include "Desktop/InputMethods/InputMethodProbing.hpp"

namespace sorvano {

/// Why typing stopped before the end of the text.
enum class TypingStop {
    /// A key could not be posted (no spare keycode, no keyboard): what is left may still be pasted.
    failed,
    /// No window has the focus: nothing would receive the keys.
    noTarget,
    /// The focus left the window the typing started in: whatever is left would go to another window,
    /// pasted or typed.
    targetLost,
    /// The user held a key (a grabbed hot key, their own typing) for longer than typing waits, so our
    /// keys would have gone to the grab or in among theirs; or pressed a modifier while a run went
    /// out.
    keyboardBusy,
    /// Another program has the keyboard grabbed (an open menu or popup, a locked screen) for longer
    /// than typing waits: every key would go to it, whatever window has the focus.
    keyboardGrabbed,
    /// The focused window's application shows a menu (Qt's and GTK's, which hold the keyboard; Firefox's
    /// and GTK 3's popovers, which take its keys without a grab) for longer than typing waits: keys
    /// would run its commands.
    menuOpen,
    /// The focused window's application did not say in time, over the accessibility bus, whether its
    /// focus is in a menu (a popover, which only it can tell of): a busy or stopped application, a bus
    /// that does not answer. Keys could run the menu's commands, and a paste's as much: none is sent.
    menuUnknown,
    /// This program's own popup (its panel, its tray's menu) has the keyboard: it was opened after the
    /// recording, and keys would go to it.
    keyboardGrabbedByThisProgram,
    /// The focused window's application has a popup open that holds the keyboard, which the server
    /// does not name: a completion list, which passes keys on to the field, or a menu or a calendar,
    /// which take them. No letter is typed into it: what is left may be pasted.
    popupOpen,
    /// The user held a modifier (Shift held through a dictation, the rest of a hot key on its way up)
    /// for longer than typing waits. A toolkit that reads the modifiers from the keyboard's state
    /// (Qt 5) would make other characters of typed keys: what is left may be pasted instead.
    modifiersHeld,
    /// An input method holds a composition the user has not finished (inline, or in its window of
    /// candidates) for longer than keys wait: a key would go into it, and a paste would land in front
    /// of it or end it. It is the user's to finish; nothing is sent meanwhile.
    compositionShown,
    /// The user pressed a pointer button while the text was typed: they point somewhere, and what they
    /// click (a menu, a list, another place in the field) would get the rest, typed or pasted.
    userClicked,
};

/// Where paste keys went, or why they were not sent.
struct PasteKeysSent {
    /// The focused window the keys went to; none when they were not sent.
    std::optional<WindowId> target;
    /// Why they were not sent.
    TypingStop stop = TypingStop::failed;
    /// They went to a popup of the window's that holds the keyboard and is named as nothing: a
    /// completion list, which passes them on to the field, or a menu, which runs nothing with them.
    bool throughPopup = false;
};

struct TypingResult {
    bool succeeded = false;
    /// How much of the text (UTF-8 bytes, whole user-perceived characters) reached the focused
    /// window before a failure; the whole text on success.
    size_t typedBytes = 0;
    /// Why typing stopped; meaningful only when it did not succeed.
    TypingStop stop = TypingStop::failed;
};

/// The keys that paste, as the focused window takes them.
enum class PasteKeys {
    /// Ctrl+V, pasting the clipboard.
    ctrlV,
    /// Ctrl+Shift+V: terminals, where Ctrl+V types a control code; pastes the clipboard.
    ctrlShiftV,
    /// Shift+Insert: xterm and its kin, which bind no clipboard paste; pastes the primary selection.
    shiftInsert,
};

class KeyboardPosting {
public:
    virtual ~KeyboardPosting() = default;
    /// Whether keys can be posted at all.
    virtual bool available() = 0;
    /// Types the text into the window that has the focus when it starts; stops at the first
    /// character it cannot post, and when the focus moves to another window.
    virtual TypingResult type(const std::string& text) = 0;
    /// Posts the paste keys and names the window they went to (the focused window itself: its
    /// application is the one to fetch the paste), or says why they were not sent.
    virtual PasteKeysSent pasteShortcut(PasteKeys keys) = 0;
    /// Waits, as posting keys does, until keys would reach the focused window; none when they would,
    /// else why not. A paste asks before it takes the clipboard, which it need not take then.
    virtual std::optional<TypingStop> waitUntilKeysReachTheWindow() { return std::nullopt; }
    /// Extends the selection `count` characters to the left (Shift+Left presses).
    virtual bool selectLeft(int64_t count) = 0;
    /// The window the last paste shortcut went to has fetched the clipboard: it has read every key
    /// posted to it before.
    virtual void pasteFetched() {}
    /// Where to ask, before a shortcut's keys, whether an input method holds a composition; without
    /// it, the windows input methods show while composing tell (see OpenMenus.hpp).
    virtual void useInputMethods(std::shared_ptr<InputMethodProbing>) {}
};

/// Posts keys with another keyboard but types nothing, so every insertion goes through the
/// clipboard (the paste road, on its own).
class PasteOnlyKeyboard final : public KeyboardPosting {
public:
    explicit PasteOnlyKeyboard(std::shared_ptr<KeyboardPosting> real) : real_(std::move(real)) {}
    bool available() override { return real_->available(); }
    TypingResult type(const std::string&) override { return {}; }
    PasteKeysSent pasteShortcut(PasteKeys keys) override { return real_->pasteShortcut(keys); }
    std::optional<TypingStop> waitUntilKeysReachTheWindow() override { return real_->waitUntilKeysReachTheWindow(); }
    bool selectLeft(int64_t count) override { return real_->selectLeft(count); }
    void pasteFetched() override { real_->pasteFetched(); }
    void useInputMethods(std::shared_ptr<InputMethodProbing> inputMethods) override {
        real_->useInputMethods(std::move(inputMethods));
    }

private:
    std::shared_ptr<KeyboardPosting> real_;
};

}  // namespace sorvano
