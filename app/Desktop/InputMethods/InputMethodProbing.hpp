#pragma once
// Whether an input method stands between typed keys and the focused window, and whether it holds a
// composition there that the user has not finished, or had one a grab ended. The injection service
// asks before it types, its keyboard before it posts a shortcut; tests of its logic give it a fake.

#include <chrono>
#include <optional>
#include <string>

namespace sorvano {

class InputMethodProbing {
public:
    virtual ~InputMethodProbing() = default;
    /// The input method that may take keys typed into the focused window (convert them, hold them
    /// back, or let them through out of order), named for the log; none when keys reach the window
    /// as they are. Any thread; bounded in time.
    virtual std::optional<std::string> keyTaker() = 0;
    /// Whether an input method holds a composition the user has not finished in the focused window,
    /// inline or in a window of its own: a paste would land in front of it or end it. Any thread;
    /// bounded in time.
    virtual bool compositionHeld() = 0;
    /// Whether an input method's composition the user had not finished in the focused window ended as
    /// the focus left the window, at `since` or later: a grab (a registered hot key's press) ends it
    /// that way, and text inserted then lands beside what the end left of it. Known only where ibus or
    /// fcitx5 told of it. Any thread; bounded in time.
    virtual bool compositionEndedSince(std::chrono::steady_clock::time_point since) = 0;
};

}  // namespace sorvano
