/*
 * Builds transcription entries, counts their words and converts them to and from JSON objects.
 * toJSON writes the timestamp as an ISO-8601 string. decodeEntry reads such an object back: it
 * checks each member's presence and kind, normalizes the id's hex letters to upper case and parses
 * the time and mode. It finally applies the same range checks that entryProblem gives any entry,
 * reporting the first problem found as text.
 */
#include "app/History/TranscriptionEntry.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Shared/Identifiers.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {

TranscriptionEntry TranscriptionEntry::make(std::string id, double timestamp, std::string text, double durationSeconds,
                                            std::optional<std::string> appBundleIdentifier,
                                            std::optional<std::string> appName, TextFormattingMode formattingMode) {
    TranscriptionEntry entry;
    entry.id = std::move(id);
    entry.timestamp = timestamp;
    // The words are counted before the text is moved into the entry on the next line; swapping the
    // two lines would count a moved-from string.
    entry.wordCount = countWords(text);
    entry.text = std::move(text);
    entry.durationSeconds = durationSeconds;
    entry.appBundleIdentifier = std::move(appBundleIdentifier);
    entry.appName = std::move(appName);
    entry.formattingMode = formattingMode;
    return entry;
}

// 1 gives "1 word"; 0 and 2 give "0 words" and "2 words".
std::string wordCountText(int64_t count) { return std::to_string(count) + (count == 1 ? " word" : " words"); }

int64_t countWords(std::string_view text) {
    int64_t words = 0;
    bool inWord = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances i past one code point, or past an ill-formed sequence, in which case it
        // sets c negative.
        U8_NEXT(bytes, i, length, c);
        // A byte that is not UTF-8 is part of a word, like any other character that is not a space.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        // A word starts at each non-space that follows a space or the start of the text, so "  hi
        // there " counts 2.
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

nlohmann::json toJSON(const TranscriptionEntry& entry) {
    nlohmann::json object = {
        {"id", entry.id},
        {"timestamp", iso8601(entry.timestamp)},
        {"text", entry.text},
        {"durationSeconds", entry.durationSeconds},
        {"wordCount", entry.wordCount},
        {"formattingMode", rawValue(entry.formattingMode)},
    };
    // Absent optional fields are left out rather than written as null; decoding treats missing and
    // null the same way.
    if (entry.appBundleIdentifier) object["appBundleIdentifier"] = *entry.appBundleIdentifier;
    if (entry.appName) object["appName"] = *entry.appName;
    return object;
}

namespace {

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr double kFirstStoredTimestamp = -62135596800.0;
constexpr double kEndOfStoredTimestamps = 253402300800.0;

// There are three outcomes: nullopt when the member is of the wrong kind, an empty inner optional
// when it is missing or null, and otherwise its text.
std::optional<std::optional<std::string>> optionalString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

// Returns the first failed range check as text, or nullopt when the entry is in range. The checks
// run on duration first, then word count, then timestamp.
std::optional<std::string> entryProblem(const TranscriptionEntry& entry) {
    // NaN fails both comparisons.
    if (!(entry.durationSeconds >= 0 && entry.durationSeconds <= kMaxEntryDurationSeconds))
        return "durationSeconds must be between 0 and " + std::to_string(static_cast<int>(kMaxEntryDurationSeconds));
    if (entry.wordCount < 0 || entry.wordCount > kMaxEntryWordCount)
        return "wordCount must be between 0 and " + std::to_string(kMaxEntryWordCount);
    // The stored form has four-digit years.
    if (!(entry.timestamp >= kFirstStoredTimestamp && entry.timestamp < kEndOfStoredTimestamps))
        return std::string("timestamp must be between 0001-01-01 and 9999-12-31");
    return std::nullopt;
}

std::optional<DecodedEntry> decodeEntry(const nlohmann::json& object, std::string* problem) {
    // Stores the reason only when the caller passed somewhere to put it.
    auto refuse = [problem](std::string why) -> std::optional<DecodedEntry> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    if (!object.is_object()) return refuse("not an object");
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const auto* id = member("id");
    const auto* timestamp = member("timestamp");
    const auto* text = member("text");
    const auto* duration = member("durationSeconds");
    const auto* words = member("wordCount");
    const auto* mode = member("formattingMode");
    const std::pair<const char*, bool> required[] = {
        {"id", id && id->is_string()},
        {"timestamp", timestamp && timestamp->is_string()},
        {"text", text && text->is_string()},
        {"durationSeconds", duration && duration->is_number()},
        {"wordCount", words && words->is_number_integer()},
        {"formattingMode", mode && mode->is_string()},
    };
    // The keys are checked in this order, so the first missing or mistyped one is the one
    // reported.
    for (const auto& [key, present] : required)
        if (!present) return refuse(std::string(key) + " is missing or of the wrong kind");
    // Beyond int64_t: out of range like any other count that large.
    if (words->is_number_unsigned() && words->get<uint64_t>() > uint64_t(kMaxEntryWordCount))
        return refuse("wordCount must be between 0 and " + std::to_string(kMaxEntryWordCount));

    std::string uuid = id->get<std::string>();
    // Only the hex letters are raised, so a lower-case UUID decodes to the same upper-case id as
    // its upper-case spelling.
    for (char& c : uuid)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!isUUID(uuid)) return refuse("id is not a UUID");
    auto seconds = parseIso8601(timestamp->get<std::string>());
    if (!seconds) return refuse("timestamp is not an ISO-8601 date and time");
    auto formattingMode = textFormattingModeFromRawValue(mode->get<std::string>());
    if (!formattingMode) return refuse("formattingMode is not one of the six modes");
    auto bundle = optionalString(object, "appBundleIdentifier");
    if (!bundle) return refuse("appBundleIdentifier is not a text");
    auto name = optionalString(object, "appName");
    if (!name) return refuse("appName is not a text");

    DecodedEntry decoded;
    decoded.entry.id = std::move(uuid);
    // Timestamps are kept in whole seconds: 12.7 becomes 12 and -0.5 becomes -1, and the flag set
    // below marks any dropped fraction.
    decoded.entry.timestamp = std::floor(*seconds);
    decoded.entry.text = text->get<std::string>();
    decoded.entry.durationSeconds = duration->get<double>();
    decoded.entry.appBundleIdentifier = std::move(*bundle);
    decoded.entry.appName = std::move(*name);
    decoded.entry.wordCount = words->get<int64_t>();
    decoded.entry.formattingMode = *formattingMode;
    decoded.hadFractionalTimestamp = *seconds != decoded.entry.timestamp;
    // Range checks run last, on the built entry, so decoded entries and freshly made ones are held
    // to the same limits.
    if (auto why = entryProblem(decoded.entry)) return refuse(std::move(*why));
    return decoded;
}

}  // namespace sorvano
