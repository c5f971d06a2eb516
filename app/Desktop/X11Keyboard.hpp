#pragma once
// Keyboard input posted through XTest on the service's own connection. Characters the layout lacks
// are typed through spare keycodes that are remapped for the purpose and given back afterwards.
// Modifiers the user holds and Caps Lock would change what arrives: they are cleared before and
// restored after. Every posting is marked as synthetic for the hot-key manager.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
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
    /// Clients fetch a changed keymap only when they see the change: a keycode mapped anew before
    /// they have read the keys typed with it makes those keys arrive as the wrong characters.
    static constexpr std::chrono::microseconds keymapSettlePause{25000};

    /// `displayName` empty: $DISPLAY. `sleeper` makes the pauses (tests record them).
    explicit X11Keyboard(std::string displayName = {}, Sleeper sleeper = {});
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    bool available() override;
    TypingResult type(const std::string& text) override;
    bool pasteShortcut(bool terminal) override;
    bool selectLeft(int64_t count) override;

private:
    struct KeyStroke {
        KeyCode keycode = 0;
        bool shift = false;
    };
    class Session;

    Display* connection();
    void pause(std::chrono::microseconds duration);

    static constexpr size_t maxSpareKeycodes = 32;

    std::string displayName_;
    Sleeper sleeper_;
    /// Spare keycodes mapped to characters the layout lacks, least recently used first; given back
    /// when the keyboard goes.
    std::vector<std::pair<KeyCode, KeySym>> lent_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    bool checked_ = false;
    bool hasXTest_ = false;
};

}  // namespace sorvano
