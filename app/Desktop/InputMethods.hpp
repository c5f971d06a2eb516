#pragma once
// The input methods running for an X display, asked directly: ibus-daemon, found as its own clients
// find it (IBUS_ADDRESS, else its address file for the display); fcitx5, on the session bus or at
// ibus's address, which it serves in ibus's place; and every other XIM server registered on the
// display. Keys typed into a window go through its input method: a keyboard-layout engine of ibus
// and an fcitx5 that is not active hand them on as they are, while any other engine converts them,
// holds them back or lets them through out of order. A framework that is there but does not answer
// in time may be converting.

#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "Desktop/InputMethodProbing.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

class InputMethods final : public InputMethodProbing {
public:
    /// `displayName` empty: the environment's DISPLAY. The frameworks are looked for where a client
    /// with `environment` would look.
    explicit InputMethods(std::string displayName = {}, EnvironmentMap environment = processEnvironment());
    ~InputMethods() override;
    InputMethods(const InputMethods&) = delete;
    InputMethods& operator=(const InputMethods&) = delete;

    std::optional<std::string> keyTaker() override;

    /// How long each framework's bus has to answer. One that does not is cancelled and has up to a
    /// second more to let go; the frameworks are asked in turn: an answer takes about four seconds at
    /// the most.
    static constexpr std::chrono::milliseconds answerLimit{1000};

private:
    std::string displayName_;
    EnvironmentMap environment_;
    std::mutex mutex_;
    Display* display_ = nullptr;
};

}  // namespace sorvano
