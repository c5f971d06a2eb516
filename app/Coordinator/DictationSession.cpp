/*
 * Keeps the rules of the session record: whether a new burst continues the session, how an
 * insertion is recorded, and how the record is cleared. Times come from the given clock's
 * monotonic reading, and lengths count the user-perceived characters of the lead plus the text.
 */
#include "app/Coordinator/DictationSession.hpp"

#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {

DictationSession::DictationSession(const Clock& clock) : clock_(clock) {}

// Checks run in order: some text, the same program or both absent, a recorded time, then age. For
// example, a last insertion at 10.0 s, now 12.5 s and a timeout of 3 gives 2.5 < 3, so it
// continues; a timeout of 0 never does, because the age is never below 0.
bool DictationSession::shouldContinue(const std::optional<FrontmostAppInfo>& app, double timeoutSeconds) const {
    if (!hasInjectedText()) return false;
    if (targetApp.has_value() != app.has_value() || (app && !isSameProgram(*targetApp, *app))) return false;
    if (!lastInjectionTime) return false;
    return clock_.monotonic() - *lastInjectionTime < timeoutSeconds;
}

void DictationSession::reset() {
    injectedText.clear();
    lead.clear();
    lastInsertion.clear();
    shownAfterInsertion.reset();
    injectedLength = 0;
    rawSegments.clear();
    targetApp.reset();
    lastInjectionTime.reset();
    context.reset();
    cachedClipboard.reset();
}

void DictationSession::recordInjection(const std::string& text) {
    injectedText = text;
    // The length includes the lead, because a revision replaces both. For example, lead " " and
    // text "hi" give 3.
    injectedLength = graphemeCount(lead + text);
    lastInjectionTime = clock_.monotonic();
}

void DictationSession::addRawSegment(const std::string& text) { rawSegments.push_back(text); }

}  // namespace sorvano
