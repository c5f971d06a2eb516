/*
 * Loads a Parakeet vocabulary and turns token ids back into text. loadVocabularyFile drops a byte
 * order mark, picks the JSON or the line parser by the first non-space character, and the
 * tokenizer keeps the resulting pieces indexed by token id. decode joins the pieces, and
 * normaliseSpaces then collapses and trims white space by walking UTF-8 code points with ICU.
 */
#include "ASR/SentencePieceLikeTokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Shared/Files.hpp"
#include "Shared/BoundedJson.hpp"

namespace sorvano {

namespace {

// decode compares each piece's first three bytes with these.
constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<std::string> parseJsonVocabulary(const std::string& text, const std::string& path) {
    nlohmann::json document;
    try {
        document = parseBoundedJson(text);
    } catch (const std::exception& error) {
        throw VocabularyError(VocabularyError::Kind::invalidFormat,
                              "Vocabulary file " + path + " is not valid JSON: " + error.what());
    }
    if (!document.is_array())
        throw VocabularyError(VocabularyError::Kind::invalidFormat,
                              "Vocabulary file " + path + " is not a JSON array of strings");
    std::vector<std::string> pieces;
    pieces.reserve(document.size());
    for (const auto& entry : document) {
        if (!entry.is_string())
            throw VocabularyError(VocabularyError::Kind::invalidFormat,
                                  "Vocabulary file " + path + " is not a JSON array of strings");
        pieces.push_back(entry.get<std::string>());
    }
    return pieces;
}

// "piece id" per line; the ids must number the lines 0 ... n-1, and the last of them is the blank.
std::vector<std::string> parseLineVocabulary(std::string_view text, const std::string& path) {
    std::vector<std::string> byId;
    std::vector<bool> seen;
    size_t lineNumber = 0;
    auto invalid = [&](const std::string& why) {
        return VocabularyError(VocabularyError::Kind::invalidFormat,
                               "Vocabulary file " + path + " line " + std::to_string(lineNumber) + ": " + why);
    };
    std::vector<std::pair<std::string, size_t>> entries;
    // Each line ends at LF, and a trailing CR is dropped so CRLF files read alike; empty lines are
    // skipped but still counted for the error messages.
    while (!text.empty()) {
        ++lineNumber;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // The id follows the last space or tab, so a piece may itself hold spaces; a split at 0
        // would leave an empty piece.
        size_t split = line.find_last_of(" \t");
        if (split == std::string_view::npos || split == 0) throw invalid("expected a piece and its id");
        std::string_view idText = line.substr(split + 1);
        size_t id = 0;
        auto [ptr, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
        // from_chars stops at the first character that is not a digit, so ptr must reach the end:
        // "12a" and "-1" are both refused.
        if (ec != std::errc() || ptr != idText.data() + idText.size() || idText.empty())
            throw invalid("the id is not a whole number");
        entries.emplace_back(std::string(line.substr(0, split)), id);
    }
    if (entries.size() < 2)
        throw VocabularyError(VocabularyError::Kind::invalidFormat,
                              "Vocabulary file " + path + " holds no pieces besides the blank");
    byId.resize(entries.size());
    seen.resize(entries.size());
    for (auto& [piece, id] : entries) {
        // The ids must be a permutation of 0 ... n-1: with 3 lines, ids 0, 2, 2 fail on the repeat
        // and 0, 1, 3 fail as out of range.
        if (id >= entries.size() || seen[id])
            throw VocabularyError(VocabularyError::Kind::invalidFormat,
                                  "Vocabulary file " + path + " has a missing or repeated id " + std::to_string(id));
        seen[id] = true;
        byId[id] = std::move(piece);
    }
    // The line holding the highest id is dropped, so the vocabulary ends up one shorter than the
    // line count, and TDTDecoder's blank index, its size, lands on that dropped id.
    byId.pop_back();  // the blank
    return byId;
}

// Collapsing uses only this test; trimming also accepts u_isUWhiteSpace, so a vertical tab is
// trimmed at the ends but kept inside the text.
bool isRegexSpace(UChar32 c) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
    auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Every run of white space becomes one space; white space and line ends are trimmed from both ends.
std::string normaliseSpaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inSpace = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c negative for a malformed sequence, whose
        // bytes are then copied through unchanged.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && isRegexSpace(c)) {
            if (!inSpace) out.push_back(' ');
            inSpace = true;
            continue;
        }
        inSpace = false;
        out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    // Tells whether the code point starting at at (or, fromEnd, ending there) is white space and
    // puts its byte width in width, so both trims move by whole code points.
    auto trimmable = [](const std::string& s, size_t at, bool fromEnd, size_t& width) {
        const auto* b = reinterpret_cast<const uint8_t*>(s.data());
        int32_t n = static_cast<int32_t>(s.size());
        int32_t i = static_cast<int32_t>(at);
        UChar32 c;
        if (fromEnd) {
            U8_PREV(b, 0, i, c);
        } else {
            U8_NEXT(b, i, n, c);
        }
        width = static_cast<size_t>(fromEnd ? static_cast<int32_t>(at) - i : i - static_cast<int32_t>(at));
        return c >= 0 && (u_isUWhiteSpace(c) || isRegexSpace(c));
    };
    size_t begin = 0, end = out.size(), width = 0;
    while (begin < end && trimmable(out, begin, false, width)) begin += width;
    while (end > begin && trimmable(out, end, true, width)) end -= width;
    return out.substr(begin, end - begin);
}

}  // namespace

VocabularyError::VocabularyError(Kind kind, const std::string& message)
    : ReportableError("VocabularyError", kind == Kind::unreadable ? "unreadable" : "invalidFormat", message),
      kind_(kind) {}

std::vector<std::string> loadVocabularyFile(const std::string& path) {
    auto contents = readWholeFile(path);
    if (!contents)
        throw VocabularyError(VocabularyError::Kind::unreadable, "Cannot read the vocabulary file " + path + ": " +
                                                                     whyUnreadable(path).value_or("read error"));
    std::string_view text(*contents);
    // The mark is removed before the format test, so it cannot hide an opening bracket.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        throw VocabularyError(VocabularyError::Kind::invalidFormat, "Vocabulary file " + path + " is empty");
    // A JSON document opens with a bracket or a brace; every other file is read as lines.
    if (text[first] == '[' || text[first] == '{') return parseJsonVocabulary(std::string(text), path);
    return parseLineVocabulary(text, path);
}

SentencePieceLikeTokenizer::SentencePieceLikeTokenizer(std::vector<std::string> vocabulary)
    : vocabulary_(std::move(vocabulary)) {}

SentencePieceLikeTokenizer SentencePieceLikeTokenizer::fromFile(const std::string& vocabularyPath) {
    return SentencePieceLikeTokenizer(loadVocabularyFile(vocabularyPath));
}

std::string SentencePieceLikeTokenizer::decode(const std::vector<int64_t>& tokenIDs) const {
    if (tokenIDs.empty()) return "";
    std::string text;
    for (int64_t id : tokenIDs) {
        // Ids outside the vocabulary, the blank id equal to size() among them, are skipped without
        // a message.
        if (id < 0 || id >= size()) continue;
        const std::string& piece = vocabulary_[static_cast<size_t>(id)];
        if (piece == "<unk>") continue;
        // A marked piece starts a word: marked "the" then unmarked "re" give "there", and a second
        // marked piece adds a space first.
        if (std::string_view(piece).substr(0, kWordMark.size()) == kWordMark) {
            if (!text.empty()) text.push_back(' ');
            text.append(piece, kWordMark.size());
        } else {
            text.append(piece);
        }
    }
    return normaliseSpaces(text);
}

}  // namespace sorvano
