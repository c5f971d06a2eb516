#pragma once
// One past transcription as the history keeps it, and its JSON form in history.json and the export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "PostProcessing/TextFormattingMode.hpp"

namespace sorvano {

struct TranscriptionEntry {
    /// Upper-case UUID text; read in either case.
    std::string id;
    /// Seconds since 1970, whole seconds (the stored form has no fraction).
    double timestamp = 0;
    /// As the caller passed it, not trimmed.
    std::string text;
    double durationSeconds = 0;
    std::optional<std::string> appBundleIdentifier;
    std::optional<std::string> appName;
    /// Counted once when the entry is made, never recomputed.
    int64_t wordCount = 0;
    TextFormattingMode formattingMode = TextFormattingMode::raw;

    /// Computes wordCount from the text.
    static TranscriptionEntry make(std::string id, double timestamp, std::string text, double durationSeconds,
                                   std::optional<std::string> appBundleIdentifier, std::optional<std::string> appName,
                                   TextFormattingMode formattingMode);

    bool operator==(const TranscriptionEntry&) const = default;
};

/// Maximal runs of characters that are not Unicode white space (line breaks included).
int64_t countWords(std::string_view text);
/// How an entry's word count reads wherever it is shown: "1 word", "2 words".
std::string wordCountText(int64_t count);

/// The stored object: the two optional names are left out when absent.
nlohmann::json toJSON(const TranscriptionEntry& entry);

/// The longest duration kept: a day.
inline constexpr double kMaxEntryDurationSeconds = 86400;
/// The largest word count kept: the largest whole number every JSON reader holds exactly.
inline constexpr int64_t kMaxEntryWordCount = (int64_t(1) << 53) - 1;

/// Why the entry cannot be kept as it is, naming the member ("durationSeconds must be between 0 and
/// 86400"); nothing when it can. Reading a stored entry and adding one apply the same rules.
std::optional<std::string> entryProblem(const TranscriptionEntry& entry);

struct DecodedEntry {
    TranscriptionEntry entry;
    /// The stored timestamp had a fraction of a second, which the next save drops.
    bool hadFractionalTimestamp = false;
};
/// Reads one stored object; none when a required member is missing or of the wrong kind, the id is not
/// a UUID, the timestamp is not an ISO-8601 date-time, the mode is not one of the six raw values or a
/// member is out of its range (entryProblem). `problem`, when given, then says which member and why.
std::optional<DecodedEntry> decodeEntry(const nlohmann::json& object, std::string* problem = nullptr);

}  // namespace sorvano
