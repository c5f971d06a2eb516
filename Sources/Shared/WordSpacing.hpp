#pragma once
// Where two pieces of text meet, whether a space goes between them so that their words do not run
// together. One rule for every place dictated text goes after other text: a recognition's segments
// and streamed chunks after one another, a revision's fragment after the text it continues, a new
// dictation after the text before the cursor, and a later burst after the earlier ones of its session.

#include <string_view>

namespace sorvano {

/// Whether one space goes between `before` and `after` (UTF-8): it does unless `before` ends in white
/// space, in punctuation that opens ("(" "[" a quote after a space), in a sign that opens the word
/// after it ("@", "#" before a name, "$" or "+" before an amount) or in a hyphen, dash or slash written
/// against its word ("well-" "and/"); unless `after` begins with white space, with punctuation that
/// closes what comes before it ("," "." ")" "。" ...) or with the ending of a contraction or a
/// possessive ("'s" "n't"); and unless either is written without spaces between its words. Han, kana, Thai, Lao, Khmer, Myanmar and their kin are, as is ideographic or
/// full-width punctuation: beside them the texts meet without a space. Hangul is written with spaces;
/// symbols and emoji say nothing of the writing ("5%", "5 €", "C#", "👍" end a word of whatever is
/// before them). False when either text is empty.
bool needsSpaceBetween(std::string_view before, std::string_view after);

}  // namespace sorvano
