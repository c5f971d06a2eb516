#pragma once
// Whether an input method stands between typed keys and the focused window. The injection service
// asks before it types; tests of its logic give it a fake.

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
};

}  // namespace sorvano
