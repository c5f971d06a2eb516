#pragma once
// How a text goes out as keyboard input: runs of at most 20 user-perceived characters, with line
// breaks and tabs as key presses of their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvano {

struct TypingStep {
    enum class Kind { run, returnKey, tabKey };
    Kind kind = Kind::run;
    /// The step's slice of the text (UTF-8).
    std::string text;
    /// User-perceived characters (extended grapheme clusters) in `text`.
    size_t characters = 0;
};

inline constexpr size_t maxCharactersPerRun = 20;

/// "\n" and "\r" become Return presses and "\t" a Tab press; everything else, "\r\n" included
/// (one character equal to neither), travels in runs.
std::vector<TypingStep> typingSteps(const std::string& text);

/// The text's user-perceived characters, each a slice of the UTF-8 text.
std::vector<std::string> graphemeClusters(const std::string& text);

/// Counts user-perceived characters.
size_t characterCount(const std::string& text);

/// How far UTF-8 `text` moves a field's caret: by its characters (code points), or by its UTF-16 units,
/// where a character past the first plane takes two.
int64_t caretUnits(const std::string& text, bool utf16);
/// How many bytes of UTF-8 `text` move a caret by `units` (as caretUnits counts): the whole characters
/// that fit.
size_t bytesOfUnits(const std::string& text, int64_t units, bool utf16);

}  // namespace sorvano
