#pragma once
// Keyboard input posted through XTest on the service's own connection, made so that nothing the
// user does with their own keyboard changes what arrives, and nothing we post changes their keyboard.
//
// Every key we press is a spare keycode (one the layout leaves empty) that we define for the purpose:
// one level holding exactly the character's keysym, and an XKB redirect action that makes the server
// deliver the key with the modifier state we choose (none for text, Shift for Shift+Left, Control for
// Ctrl+V) whatever modifiers or Caps Lock the user holds or toggles meanwhile. We never press or
// release a modifier, and never touch the Caps Lock lock.
//
// Redefining a key makes every client read the keymap again, so a run uses the layout's keys as they
// are while nobody holds or locks a modifier (checked with the server grabbed; a modifier change
// during such a run stops typing, reported), and redirected ones otherwise.
//
// Keys go out in short runs. Before each run, with the server grabbed so nobody moves the focus in
// between, the focus must still be in the window typing started in, and the user must hold no key
// other than modifiers (a held hot key keeps the keyboard grabbed; a held letter is their own typing):
// typing waits for its release, for a while. Every posting is marked as synthetic for the hot-key
// manager.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/KeyboardPosting.hpp"

namespace sorvano {

class X11Keyboard final : public KeyboardPosting {
public:
    using Sleeper = std::function<void(std::chrono::microseconds)>;
    static constexpr std::chrono::microseconds runPause{4000};
    static constexpr std::chrono::microseconds selectPause{2000};
    static constexpr std::chrono::microseconds afterSelectPause{10000};
    /// Clients read a changed keymap when they next translate a key: a keycode defined anew before
    /// they have read the keys typed with its old definition makes those arrive as the new character.
    static constexpr std::chrono::microseconds keymapSettlePause{25000};
    /// While the user holds a key, a run looks again this often, for at most `heldKeyWaitLimit`.
    static constexpr std::chrono::microseconds heldKeyPoll{10000};
    static constexpr std::chrono::milliseconds heldKeyWaitLimit{10000};

    /// `displayName` empty: $DISPLAY. `sleeper` makes the pauses (tests record them).
    explicit X11Keyboard(std::string displayName = {}, Sleeper sleeper = {});
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    bool available() override;
    TypingResult type(const std::string& text) override;
    bool pasteShortcut(PasteKeys keys) override;
    bool selectLeft(int64_t count) override;

    /// A key as we post it: the keysym the client reads and the modifiers it is delivered with.
    struct Stroke {
        KeySym sym = NoSymbol;
        unsigned int modifiers = 0;
        bool operator==(const Stroke&) const = default;
    };

private:
    struct Lent {
        KeyCode keycode = 0;
        Stroke stroke;
    };
    enum class Posted { posted, failed, targetLost, keyboardBusy };
    class Session;

    Display* connection();
    void pause(std::chrono::microseconds duration);

    std::string displayName_;
    Sleeper sleeper_;
    /// Spare keycodes defined for strokes, least recently used first; emptied again when the keyboard
    /// goes.
    std::vector<Lent> lent_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    bool checked_ = false;
    bool usable_ = false;
    int xkbEventBase_ = 0;
};

}  // namespace sorvano
