#include "Context/UnicodeWords.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

bool isAlphanumeric(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

/// Splits at code points for which `separates` holds, dropping empty pieces.
template <class Separates>
std::vector<std::string> splitAt(std::string_view text, Separates separates) {
    std::vector<std::string> pieces;
    std::string current;
    auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        int32_t start = offset;
        UChar32 c;
        U8_NEXT(text.data(), offset, length, c);
        if (c >= 0 && separates(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.data() + start, static_cast<size_t>(offset - start));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

}  // namespace

std::string composedText(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = toUnicode(text);
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(source, status);
    return U_SUCCESS(status) ? toUTF8(composed) : std::string(text);
}

std::string comparisonWords(std::string_view text) {
    std::string lowered = composedText(lowercasedText(text));
    std::string joined;
    for (const auto& word : splitAt(lowered, [](UChar32 c) { return !isAlphanumeric(c); })) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

std::vector<std::string> spaceSeparatedWords(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::vector<std::string> unicodeWhitespaceWords(std::string_view text) {
    return splitAt(text, [](UChar32 c) { return isUnicodeWhitespace(c); });
}

std::vector<std::string> alphanumericWords(std::string_view text) {
    std::vector<std::string> words;
    for (auto& piece : splitAt(text, [](UChar32 c) { return !isAlphanumeric(c); })) {
        std::string word = trimmedText(piece);
        if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString unicode = toUnicode(text);
    if (U_FAILURE(status) || !it) {
        for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
            result.push_back(toUTF8(unicode.tempSubStringBetween(i, unicode.moveIndex32(i, 1))));
        }
        return result;
    }
    it->setText(unicode);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        result.push_back(toUTF8(unicode.tempSubStringBetween(start, end)));
    }
    return result;
}

bool isLetterCharacter(std::string_view character) {
    if (character.empty()) return false;
    int32_t offset = 0;
    UChar32 c;
    U8_NEXT(character.data(), offset, static_cast<int32_t>(character.size()), c);
    return c >= 0 && u_isalpha(c);
}

bool isUppercaseCharacter(std::string_view character) {
    if (character.empty()) return false;
    return uppercasedText(character) == character && lowercasedText(character) != character;
}

}  // namespace sorvano
