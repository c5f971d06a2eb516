#include "app/History/HistoryFile.hpp"

#include <nlohmann/json.hpp>

namespace sorvano {
namespace {

using json = nlohmann::json;

void take(const json& element, HistoryFileContents& out) {
    auto decoded = decodeEntry(element);
    if (!decoded) {
        ++out.skippedEntries;
        out.damaged = true;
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
                take(json::parse(element.begin(), element.end(), nullptr, false), out);
                start = std::string_view::npos;
            }
        }
    }
    if (depth > 0) ++out.skippedEntries;  // an element cut off by the end of the file
}

}  // namespace

HistoryFileContents decodeHistoryFile(std::string_view bytes) {
    HistoryFileContents out;
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) {
        salvage(bytes, out);
        return out;
    }
    if (!document.is_array()) {
        out.damaged = true;
        return out;
    }
    out.entries.reserve(document.size());
    for (const auto& element : document) take(element, out);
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

std::string encodeHistoryExport(const std::vector<TranscriptionEntry>& entries) {
    return toArray(entries).dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace sorvano
