/*
 * Works on UTF-8 bytes with ICU: grapheme boundaries come from a root-locale character break
 * iterator over a UTF-8 UText, so every boundary is a byte offset into the input, while trimming
 * and validation decode code points with the U8 macros.
 */
#include "PostProcessing/GraphemeText.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

/// Calls visit(byteOffset) at the end of every grapheme cluster until it returns false.
template <typename Visit>
void forEachGraphemeEnd(std::string_view text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // If ICU cannot build the iterator or the UText, boundaries fall after each code point, and
    // after each ill-formed sequence U8_NEXT steps over.
    if (U_FAILURE(status) || !iterator) {
        if (utext) utext_close(utext);
        // Without break data every code point counts on its own.
        int32_t offset = 0;
        while (offset < static_cast<int32_t>(text.size())) {
            UChar32 c;
            U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
            if (!visit(static_cast<size_t>(offset))) return;
        }
        return;
    }
    iterator->setText(utext, status);
    iterator->first();
    // next() after first() yields every boundary after offset 0, ending with the text's length;
    // empty text yields none, so its count is 0.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        if (!visit(static_cast<size_t>(end))) break;
    }
    utext_close(utext);
}

}  // namespace

std::string trimmedText(std::string_view text) {
    auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, length, c);
        // A negative c marks ill-formed bytes, where trimming stops, so such bytes are kept; for "
        // hi\n" begin stops at 2 and end at 4, giving "hi".
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin means text that is all white space trims to an empty string.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(text.data(), 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

size_t graphemeCount(std::string_view text) {
    size_t count = 0;
    forEachGraphemeEnd(text, [&](size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixGraphemes(std::string_view text, size_t maxCharacters) {
    // A text cannot hold more clusters than bytes.
    if (text.size() <= maxCharacters) return std::string(text);
    size_t count = 0;
    size_t cut = text.size();
    forEachGraphemeEnd(text, [&](size_t end) {
        // True only when maxCharacters is 0, since reaching the limit below already stops the
        // walk.
        if (count == maxCharacters) return false;
        ++count;
        if (count == maxCharacters) {
            cut = end;
            return false;
        }
        return true;
    });
    // With fewer clusters than maxCharacters, cut keeps text.size(): ten bytes in three clusters
    // with a limit of 5 return all ten bytes.
    if (maxCharacters == 0) cut = 0;
    return std::string(text.substr(0, cut));
}

std::string uppercasedText(std::string_view text) { return toUTF8(toUnicode(text).toUpper(icu::Locale::getRoot())); }

std::string lowercasedText(std::string_view text) { return toUTF8(toUnicode(text).toLower(icu::Locale::getRoot())); }

bool isValidUTF8(std::string_view bytes) {
    auto length = static_cast<int32_t>(bytes.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes.data(), offset, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace sorvano
