#pragma once
// The verbs of sorvano-desktop that read the text around the cursor and learn from the user's
// corrections. Both run with the program's QApplication.

#include <string>
#include <vector>

namespace sorvano::desktop {

/// context: prints the context read for the frontmost window as JSON, with its formatter snippet.
int runContextVerb(const std::vector<std::string>& args);

/// correction-watch TEXT [--delay S]: inserts TEXT into the focused window, waits S seconds (5 by
/// default) while the user edits it, reads the field again, then prints the correction record stored
/// and the dictionary entries learned. Records and entries go to the application's settings file.
int runCorrectionWatchVerb(const std::vector<std::string>& args);

}  // namespace sorvano::desktop
