#include "PostProcessing/TextMatching.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {
namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Collators are expensive to create and not thread-safe: one per thread.
icu::Collator* caseInsensitiveCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = []() -> std::unique_ptr<icu::Collator> {
        UErrorCode status = U_ZERO_ERROR;
        // Without a configured locale ICU picks en_US_POSIX, whose collation is plain code-point order
        // (every capital before every small letter); the root collation orders words as people expect.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !c) return nullptr;
        // Secondary strength keeps accents apart but ignores letter case.
        c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    return collator.get();
}

icu::StringPiece piece(std::string_view text) { return icu::StringPiece(text.data(), static_cast<int32_t>(text.size())); }

}  // namespace

icu::UnicodeString toUnicode(std::string_view utf8) { return icu::UnicodeString::fromUTF8(piece(utf8)); }

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isUnicodeWhitespace(UChar32 c) { return u_isUWhiteSpace(c); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    if (icu::Collator* collator = caseInsensitiveCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        UCollationResult result = collator->compareUTF8(piece(a), piece(b), status);
        if (U_SUCCESS(status)) return static_cast<int>(result);
    }
    return toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT);
}

size_t characterLength(std::string_view text) {
    if (!isASCII(text)) return graphemeCount(text);
    // A carriage return followed by a line feed is one character.
    size_t count = text.size();
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i - 1] == '\r' && text[i] == '\n') --count;
    }
    return count;
}

std::string suffixGraphemes(std::string_view text, size_t count) {
    size_t total = characterLength(text);
    if (total <= count) return std::string(text);
    std::string head = prefixGraphemes(text, total - count);
    return std::string(text.substr(head.size()));
}

}  // namespace sorvano
