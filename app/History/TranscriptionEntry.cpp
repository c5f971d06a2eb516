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
    entry.wordCount = countWords(text);
    entry.text = std::move(text);
    entry.durationSeconds = durationSeconds;
    entry.appBundleIdentifier = std::move(appBundleIdentifier);
    entry.appName = std::move(appName);
    entry.formattingMode = formattingMode;
    return entry;
}

int64_t countWords(std::string_view text) {
    int64_t words = 0;
    bool inWord = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // A byte that is not UTF-8 is part of a word, like any other character that is not a space.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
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
    if (entry.appBundleIdentifier) object["appBundleIdentifier"] = *entry.appBundleIdentifier;
    if (entry.appName) object["appName"] = *entry.appName;
    return object;
}

namespace {

std::optional<std::optional<std::string>> optionalString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::optional<DecodedEntry> decodeEntry(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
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
    if (!id || !id->is_string() || !timestamp || !timestamp->is_string() || !text || !text->is_string() ||
        !duration || !duration->is_number() || !words || !words->is_number_integer() || !mode || !mode->is_string())
        return std::nullopt;
    if (words->is_number_unsigned() && words->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;

    std::string uuid = id->get<std::string>();
    for (char& c : uuid)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!isUUID(uuid)) return std::nullopt;
    const std::string stamp = timestamp->get<std::string>();
    auto seconds = parseIso8601(stamp);
    if (!seconds) return std::nullopt;
    auto formattingMode = textFormattingModeFromRawValue(mode->get<std::string>());
    if (!formattingMode) return std::nullopt;
    auto bundle = optionalString(object, "appBundleIdentifier");
    auto name = optionalString(object, "appName");
    if (!bundle || !name) return std::nullopt;

    DecodedEntry decoded;
    decoded.entry.id = std::move(uuid);
    decoded.entry.timestamp = std::floor(*seconds);
    decoded.entry.text = text->get<std::string>();
    decoded.entry.durationSeconds = duration->get<double>();
    decoded.entry.appBundleIdentifier = std::move(*bundle);
    decoded.entry.appName = std::move(*name);
    decoded.entry.wordCount = words->get<int64_t>();
    decoded.entry.formattingMode = *formattingMode;
    decoded.hadFractionalTimestamp = *seconds != decoded.entry.timestamp;
    return decoded;
}

}  // namespace sorvano
