#pragma once
// Putting finished text into the focused application. The coordinator holds the injection service
// through this interface and is its only caller, on the GUI thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sorvano {

/// Why nothing is inserted beside an input method's composition, in the user's words.
inline constexpr const char* compositionShownProblem =
    "an input method shows an unfinished composition in the window the text was meant for";

/// How much of an insertion that stopped partway went out as keys: those of `characters` of its `of`
/// user-perceived characters. What the window made of them (a menu that opened may have taken some)
/// only the field itself can tell.
struct PartSent {
    size_t characters = 0;
    size_t of = 0;
    bool operator==(const PartSent&) const = default;
};

/// The road the most recent insertion took. `terminalPaste` is never recorded: a paste into a
/// terminal counts as `clipboard`.
enum class InjectionMethod { cgEventTyping, clipboard, terminalPaste };

class TextInjecting {
public:
    virtual ~TextInjecting() = default;
    /// Inserts the text at the cursor; within a session, after one space where the text before the
    /// caret and this one meet between words written with spaces (needsSpaceBetween). The text before
    /// the caret is `textBeforeCaret` where the caller read it from the field (the user may have typed
    /// since the session's last insertion), else the session's own text. Returns whether the text
    /// reached the field, typed or pasted; false means nothing may be recorded as inserted, and the
    /// session is left as it was. An empty text is nothing to insert: false.
    virtual bool inject(const std::string& text, const std::optional<std::string>& textBeforeCaret = std::nullopt) = 0;
    /// Replaces the last `oldLength` user-perceived characters before the cursor by `newText`.
    /// Returns whether `newText` took the old text's place; an empty `newText` changes nothing and
    /// gives false. Without a keyboard to select with, nothing is inserted and the answer is false.
    virtual bool replaceLastInjection(int64_t oldLength, const std::string& newText) = 0;
    /// Starts a new dictation session: the next insertion gets no leading space.
    virtual void resetSession() = 0;
    /// Why the last insertion or replacement did not arrive (whole), in words for the user, such as
    /// "a menu is open in the window the text was meant for"; empty when it arrived or nothing says.
    virtual std::string lastProblem() const { return {}; }
    /// Where the last insertion stopped after the keys of part of it had been sent, how much had. None
    /// where no key of it, or every key, went out.
    virtual std::optional<PartSent> lastPartSent() const { return std::nullopt; }
    /// Whether an input method's composition in the focused window ended as the focus left the
    /// window, at `since` or later (a grab took the focus, as a registered hot key's press does):
    /// text inserted now would land beside what the end left of it.
    virtual bool compositionEndedSince(std::chrono::steady_clock::time_point since) = 0;
};

}  // namespace sorvano
