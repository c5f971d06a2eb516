#pragma once
// What ibus tells the windows that type through it of their compositions, on its own bus. An input
// context's methods are its owner's alone, and neither the daemon nor its panel has one that gives the
// text being composed; but ibus tells each change: to the window, by a signal (a composition shown
// inline), or to its panel, by a call (one shown in the panel's window, for a window that shows none
// itself). Followed from the moment its bus is joined, an input context's composition is known once
// ibus has told of a change of it or of the context's focus (a context has none when it gains the
// focus: ibus ended it when the focus last left); ibus is asked which context has its focus. Of a
// context that has kept the focus since before then, untouched, nothing is known.
//
// Only what the daemon itself tells counts: any program of the user's on its bus may send the same
// signals, or call the panel, and would otherwise make every insertion wait and be refused. The
// windows' own calls to their contexts (their focus) cannot be told from another program's.

#include "Desktop/InputMethods/Compositions.hpp"

// GLib's own declaration, without GIO's headers, which Qt's keywords clash with.
typedef struct _GVariant GVariant;

namespace sorvano {

Teller ibusTeller();

namespace ibus {

constexpr const char* contextInterface = "org.freedesktop.IBus.InputContext";

/// Takes into `preedit` what a signal of an input context tells of its composition: its text and
/// whether it shows (UpdatePreeditText, UpdatePreeditTextWithMode), or only whether it shows
/// (ShowPreeditText, HidePreeditText). fcitx5 tells the windows of its ibus-compatible frontend the same.
void takeInPreeditSignal(const char* member, GVariant* body, ToldPreedit& preedit);

}  // namespace ibus
}  // namespace sorvano
