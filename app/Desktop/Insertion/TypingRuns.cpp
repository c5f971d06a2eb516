/*
 * Splits UTF-8 text into user-perceived characters with ICU's root-locale break iterator, then
 * groups them into runs capped at maxCharactersPerRun, with single Return and Tab presses between
 * runs; the caret helpers scan UTF-8 lead bytes to count code points or UTF-16 units.
 */
#include "Desktop/Insertion/TypingRuns.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace sorvano {

std::vector<std::string> graphemeClusters(const std::string& text) {
    std::vector<std::string> clusters;
    if (text.empty()) return clusters;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the whole text counts as one cluster, so characterCount gives 1 for any
    // nonempty text.
    if (U_FAILURE(status)) {
        clusters.push_back(text);
        return clusters;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

size_t characterCount(const std::string& text) { return graphemeClusters(text).size(); }

int64_t caretUnits(const std::string& text, bool utf16) {
    int64_t units = 0;
    for (const unsigned char byte : text) {
        // Counts each byte that is not a continuation byte (10xxxxxx), one per code point: "é" (C3
        // A9) counts 1.
        if ((byte & 0xC0) != 0x80) ++units;
        // Lead bytes from 0xF0 start four-byte sequences past the first plane, which take a
        // surrogate pair: an emoji counts 2.
        if (utf16 && byte >= 0xF0) ++units;
    }
    return units;
}

size_t bytesOfUnits(const std::string& text, int64_t units, bool utf16) {
    size_t end = 0;
    while (end < text.size() && units > 0) {
        const unsigned char lead = static_cast<unsigned char>(text[end]);
        const int64_t width = utf16 && lead >= 0xF0 ? 2 : 1;
        // A character wider than the units left is not split: with utf16 and 1 unit left before an
        // emoji, end stays before it.
        if (width > units) break;
        units -= width;
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return end;
}

std::vector<TypingStep> typingSteps(const std::string& text) {
    std::vector<TypingStep> steps;
    for (auto& cluster : graphemeClusters(text)) {
        if (cluster == "\n" || cluster == "\r") {
            steps.push_back({TypingStep::Kind::returnKey, std::move(cluster), 1});
        } else if (cluster == "\t") {
            steps.push_back({TypingStep::Kind::tabKey, std::move(cluster), 1});
        } else {
            // A new run starts at the beginning, after a key press, or once the current run holds
            // 20 clusters: 45 plain characters give runs of 20, 20 and 5.
            if (steps.empty() || steps.back().kind != TypingStep::Kind::run ||
                steps.back().characters == maxCharactersPerRun)
                steps.push_back({TypingStep::Kind::run, {}, 0});
            steps.back().text += cluster;
            ++steps.back().characters;
        }
    }
    return steps;
}

}  // namespace sorvano
