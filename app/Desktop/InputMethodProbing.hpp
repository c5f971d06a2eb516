#pragma once
// Whether an input method stands between typed keys and the focused window, and whether it holds a
// composition there that the user has not finished. The injection service asks before it types, its
// keyboard before it posts a shortcut; tests of its logic give it a fake.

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
};

}  // namespace sorvano
