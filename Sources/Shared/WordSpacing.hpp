#pragma once
// Where two pieces of text meet, whether a space goes between them so that their words do not run
// together. One rule for every place dictated text goes after other text: a recognition's segments
// and streamed chunks after one another, a revision's fragment after the text it continues, a new
// dictation after the text before the cursor, and a later burst after the earlier ones of its session.

#include <string_view>

namespace sorvano {

/// Whether one space goes between `before` and `after` (UTF-8): true where `before` ends in a letter, a
/// digit or closing punctuation ("." ")" a closing quote), `after` begins with neither white space nor
/// punctuation that closes what comes before it ("," "." ")" "。" ...), and both are written with
/// spaces between their words. Han, kana, Thai, Lao, Khmer, Myanmar and their kin are not, nor is
/// ideographic or full-width punctuation: beside them the texts meet without a space. Hangul is
/// written with spaces. False when either text is empty.
bool needsSpaceBetween(std::string_view before, std::string_view after);

}  // namespace sorvano
