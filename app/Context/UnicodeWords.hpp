#pragma once
// Word-level text rules shared by the continuation rules and correction learning: comparison forms
// that ignore case, punctuation and spacing, and user-perceived characters (ICU underneath).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvano {

/// Canonically composed (NFC), so that composed and decomposed forms of one text compare equal.
std::string composedText(std::string_view text);

/// Lower-cased; every code point that is not a letter, mark or number replaced by a space; the words
/// joined with single spaces. "Hello, World!" gives "hello world". The result is composed (NFC).
std::string comparisonWords(std::string_view text);

/// The words of a comparisonWords() text: its pieces between single spaces.
std::vector<std::string> spaceSeparatedWords(std::string_view text);

/// Pieces between runs of Unicode white space, empty pieces dropped.
std::vector<std::string> unicodeWhitespaceWords(std::string_view text);

/// Pieces between code points that are not letters, marks or numbers, each trimmed, empty ones
/// dropped; casing and order kept.
std::vector<std::string> alphanumericWords(std::string_view text);

/// The user-perceived characters (extended grapheme clusters) of the text.
std::vector<std::string> characters(std::string_view text);

/// Whether the character's first code point is a letter.
bool isLetterCharacter(std::string_view character);
/// Changed by lower-casing and unchanged by upper-casing.
bool isUppercaseCharacter(std::string_view character);

}  // namespace sorvano
