#include "app/History/HistoryFile.hpp"

#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "Shared/BoundedJson.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;

void take(const json& element, HistoryFileContents& out) {
    std::string problem;
    auto decoded = decodeEntry(element, &problem);
    if (!decoded) {
        ++out.skippedEntries;
        out.damaged = true;
        out.problems.push_back("entry " + std::to_string(out.entries.size() + out.skippedEntries) + ": " + problem);
        return;
    }
    if (decoded->hadFractionalTimestamp) out.damaged = true;
    out.entries.push_back(std::move(decoded->entry));
}

// The top-level array's elements as byte ranges, found by bracket depth outside strings, so that a
// damaged element or a cut-off end costs only what it touches.
void salvage(std::string_view bytes, HistoryFileContents& out) {
    out.damaged = true;
    size_t i = bytes.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || bytes[i] != '[') return;
    ++i;
    int depth = 0;
    bool inString = false, escaped = false;
    size_t start = std::string_view::npos;
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth++ == 0) start = i;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return;  // the end of the top-level array
            if (--depth == 0 && start != std::string_view::npos) {
                const auto element = bytes.substr(start, i - start + 1);
                take(parseBoundedJsonOrDiscard(element), out);
                start = std::string_view::npos;
            }
        }
    }
    if (depth > 0) ++out.skippedEntries;  // an element cut off by the end of the file
}

// 64-bit FNV-1a.
uint64_t hashed(std::string_view text, uint64_t basis) {
    uint64_t hash = basis;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return hash;
}

// A version-4 UUID made from the shared id and the try: a random one would differ from reader to
// reader, and an id listed by one process would name nothing in the next.
std::string derivedUUID(const std::string& id, int attempt) {
    const std::string seed = id + "#" + std::to_string(attempt);
    const uint64_t halves[] = {hashed(seed, 0xcbf29ce484222325ULL), hashed(seed, 0x84222325cbf29ce4ULL)};
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (i % 8)));
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0xf]);
    }
    return text;
}

// Ids are upper case once decoded, so equal texts are the same id in any letter case.
void tellApart(HistoryFileContents& out) {
    std::set<std::string> stored, given;
    for (const auto& entry : out.entries) stored.insert(entry.id);
    for (auto& entry : out.entries) {
        if (given.insert(entry.id).second) continue;
        std::string fresh;
        for (int attempt = 1; fresh.empty() || stored.contains(fresh) || given.contains(fresh); ++attempt)
            fresh = derivedUUID(entry.id, attempt);
        entry.id = fresh;
        given.insert(fresh);
        ++out.reidentifiedEntries;
    }
}

}  // namespace

HistoryFileContents decodeHistoryFile(std::string_view bytes) {
    HistoryFileContents out;
    const json document = parseBoundedJsonOrDiscard(bytes);
    if (document.is_discarded()) {
        salvage(bytes, out);
    } else if (!document.is_array()) {
        out.damaged = true;
    } else {
        out.entries.reserve(document.size());
        for (const auto& element : document) take(element, out);
    }
    tellApart(out);
    return out;
}

namespace {

json toArray(const std::vector<TranscriptionEntry>& entries) {
    json array = json::array();
    for (const auto& entry : entries) array.push_back(toJSON(entry));
    return array;
}

}  // namespace

std::string encodeHistoryFile(const std::vector<TranscriptionEntry>& entries) {
    return toArray(entries).dump(-1, ' ', false, json::error_handler_t::replace);
}

BoundedHistoryFile encodeHistoryFileWithin(const std::vector<TranscriptionEntry>& entries, size_t maxBytes) {
    // The array's compact form is its elements' compact forms between brackets, joined by commas.
    BoundedHistoryFile out{"[", 0};
    for (const auto& entry : entries) {
        const std::string element = toJSON(entry).dump(-1, ' ', false, json::error_handler_t::replace);
        const size_t separator = out.entries > 0 ? 1 : 0;
        if (out.bytes.size() + separator + element.size() + 1 > maxBytes) break;
        if (separator) out.bytes.push_back(',');
        out.bytes.append(element);
        ++out.entries;
    }
    out.bytes.push_back(']');
    return out;
}

std::string encodeHistoryExport(const std::vector<TranscriptionEntry>& entries) {
    return toArray(entries).dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace sorvano
