#pragma once
// The record of the current dictation session: the bursts that go into one application in quick
// succession, so that a new burst can revise the text inserted for the previous one instead of being
// inserted beside it. One instance, owned by the coordinator, used on the GUI thread only.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "PostProcessing/DictationContext.hpp"
#include "PostProcessing/FrontmostAppInfo.hpp"
#include "Shared/Clock.hpp"

namespace sorvano {

class DictationSession {
public:
    /// Times are taken from the clock's monotonic reading, so a change of the wall clock never opens
    /// or closes a session.
    explicit DictationSession(const Clock& clock = SystemClock::shared());

    /// The session's text after the lead: its first insertion or its last replacement, and the
    /// insertions after that, one after the other as typed. What the user typed between them is not
    /// part of it: the field then no longer ends with it, and no revision takes its place.
    std::string injectedText;
    /// What was typed before the session's first text to keep it from running into the word before
    /// the caret: a space, or nothing. It stays in front of whatever revises the session's text.
    std::string lead;
    /// The text of the session's latest insertion, as the formatter gave it (no space before it): a read
    /// of the field that does not show it was taken before the field did.
    std::string lastInsertion;
    /// What the field the latest insertion went into showed before its caret, read once the insertion was
    /// in and the field showed it, or a moment went by without; none where it could not be read. Empty:
    /// it showed nothing there, and a busy application may not show the insertion yet.
    std::optional<std::string> shownAfterInsertion;
    /// User-perceived characters of the lead and injectedText as typed: the length a revision replaces.
    size_t injectedLength = 0;
    /// The recogniser's raw texts of the bursts inserted in this session, oldest first.
    std::vector<std::string> rawSegments;
    /// The application the session writes into; none when there was no frontmost application.
    std::optional<FrontmostAppInfo> targetApp;
    /// Monotonic seconds of the last recorded insertion.
    std::optional<double> lastInjectionTime;
    /// The context read for the latest burst.
    std::optional<DictationContext> context;
    /// The clipboard captured at the session's first burst; the empty text means captured and empty.
    std::optional<std::string> cachedClipboard;

    bool hasInjectedText() const { return !injectedText.empty(); }

    /// True only when something was inserted, for the same program (isSameProgram; two absent ones are
    /// equal), and less than `timeoutSeconds` ago. A timeout of 0 never continues. Changes nothing.
    bool shouldContinue(const std::optional<FrontmostAppInfo>& app, double timeoutSeconds) const;
    /// Back to the empty session.
    void reset();
    /// Records an insertion now, after the lead; the target application and the raw segments are left
    /// as they are.
    void recordInjection(const std::string& text);
    void addRawSegment(const std::string& text);

private:
    const Clock& clock_;
};

}  // namespace sorvano
