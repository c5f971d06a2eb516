#pragma once
// The input methods running for an X display, asked directly: ibus-daemon, found as its own clients
// find it (IBUS_ADDRESS, else its address file for the display); fcitx5, on the session bus or at
// ibus's address, which it serves in ibus's place; and every other XIM server registered on the
// display. Keys typed into a window go through its input method: a keyboard-layout engine of ibus
// and an fcitx5 that is not active hand them on as they are, while any other engine converts them,
// holds them back or lets them through out of order. A framework that is there but does not answer
// in time may be converting.
//
// Whether an input method holds a composition the user has not finished, ibus and fcitx5 tell, each
// followed from the probe's start (see IbusCompositions.hpp, FcitxCompositions.hpp). Where nothing
// tells (a composition told nothing of since then, or shown in fcitx5's window alone; a window of
// fcitx5's XIM frontend; another XIM server), the windows input methods show while composing are
// looked at (see OpenMenus.hpp): one of a framework's counts as a composition where it told nothing.
// A composition the focus's leaving ended is known only from what ibus and fcitx5 told.

#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Desktop/InputMethods/Compositions.hpp"
#include "Desktop/InputMethods/InputMethodProbing.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

class InputMethods final : public InputMethodProbing {
public:
    /// `displayName` empty: the environment's DISPLAY. The frameworks are looked for where a client
    /// with `environment` would look. ibus, and fcitx5 on the session bus, are followed from now on
    /// (joined on a thread of the probe's own, which a first question waits for).
    explicit InputMethods(std::string displayName = {}, EnvironmentMap environment = processEnvironment());
    ~InputMethods() override;
    InputMethods(const InputMethods&) = delete;
    InputMethods& operator=(const InputMethods&) = delete;

    /// ibus found there, and the session bus where it answers, are followed from now on, where they
    /// were not already.
    std::optional<std::string> keyTaker() override;
    bool compositionHeld() override;
    bool compositionEndedSince(std::chrono::steady_clock::time_point since) override;

    /// How long each framework's bus has to answer. One that does not is cancelled and has up to a
    /// second more to let go; the frameworks are asked in turn: an answer takes about four seconds at
    /// the most.
    static constexpr std::chrono::milliseconds answerLimit{1000};
    /// How long ibus has to name the input context it has focused; one that does not answer is asked
    /// again only at the next insertion's probe. (fcitx5 is asked nothing: what it told is kept as it
    /// came.)
    static constexpr std::chrono::milliseconds focusAnswerLimit{250};

private:
    std::string displayName_;
    EnvironmentMap environment_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    Compositions ibusCompositions_;
    Compositions fcitxCompositions_;
    std::thread following_;
};

}  // namespace sorvano
