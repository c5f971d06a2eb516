#pragma once
// What fcitx5 tells the windows that type through it over the session bus of their compositions: a
// window of its own frontend (org.fcitx.Fcitx.InputContext1) by UpdateFormattedPreedit, one of its
// ibus-compatible frontend as ibus would. It tells each window alone, and answers nobody else's
// question, not even which window has its focus: that is known from the window's own calls, followed
// with the rest (FocusIn, FocusOut, the context's end, its owner leaving the bus, fcitx5 restarting).
// It tells a composition only where the window shows it (not with the composition kept in fcitx5's
// own window, the user's choice, or toggled so at any time): a window's composition is known once
// fcitx5 told of it since the window gained the focus, and no longer once fcitx5 took one of the
// window's keys (it answered the window's call with true) without telling of it. Its XIM frontend's
// windows tell nothing over the bus.
//
// As the focus leaves, fcitx5 commits what a window shows composed, whatever the input method: a
// Korean one's syllable is the user's text, while Pinyin's letters stand in place of the characters
// the user was composing. Which input method a window uses, with its language, fcitx5 tells the window
// as it gains the focus (CurrentIM).

#include "Desktop/InputMethods/Compositions.hpp"

namespace sorvano {

Teller fcitxTeller();

}  // namespace sorvano
