#pragma once
// The selections this process's own GUI toolkit holds (a copy the user made in one of our windows: the
// history's "Copy", a report, text selected or copied in a field). The toolkit answers other clients'
// requests for them on its GUI thread alone, and the GUI thread is the one that pastes: asked over the
// server while it waits for the answer, the toolkit could never answer, and nothing would ever be
// pasted until another program copied. So a read of a selection the toolkit holds is made on that
// thread, of the toolkit's own data, in the formats it serves; the server is not asked.
//
// Without the toolkit's reader (the keeper, the tools that own no window), every selection is read over
// the server.

#include <functional>
#include <optional>
#include <string>

#include "Desktop/Insertion/ClipboardAccessing.hpp"

namespace sorvano {

/// What the toolkit holds of the selection (CLIPBOARD, PRIMARY) of the display, in every format it serves,
/// when it holds it and the caller may read it in place (on the toolkit's thread); none otherwise.
using ToolkitSelectionReader =
    std::function<std::optional<ClipboardContents>(const std::string& display, const std::string& selection)>;

/// Set by the toolkit's side, for every reader of the selections in this process.
void setToolkitSelectionReader(ToolkitSelectionReader reader);

/// The toolkit's own contents of the selection, where it holds them and they may be read in place.
std::optional<ClipboardContents> readToolkitSelection(const std::string& display, const std::string& selection);

}  // namespace sorvano
