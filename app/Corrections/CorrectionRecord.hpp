#pragma once
// One observed manual correction of inserted text and the word pairs it changed, in the stored form
// under "sorvano.corrections.records".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvano {

struct CorrectionPair {
    /// The word as inserted, and the word the user put in its place, each with its casing.
    std::string original;
    std::string corrected;
    /// How often the replacement occurred in the one record's texts.
    int64_t count = 1;

    bool operator==(const CorrectionPair&) const = default;
};

struct CorrectionRecord {
    /// Upper-case UUID text; the copies of a record appended several times share it.
    std::string id;
    /// Seconds since 1970 (stored as seconds since 1 January 2001).
    double capturedAt = 0;
    std::optional<std::string> appBundleIdentifier;
    std::optional<std::string> appName;
    /// Trimmed, at most the first 4000 characters each.
    std::string injectedText;
    std::string observedText;
    std::vector<CorrectionPair> pairs;

    bool operator==(const CorrectionRecord&) const = default;
};

/// The stored object: "capturedAt" a number of seconds since 2001, absent application keys left out.
nlohmann::json correctionRecordJson(const CorrectionRecord& record);
/// Throws JsonReadError when a required key is missing or of the wrong type ("appBundleIdentifier"
/// and "appName" may be missing or null; other keys are ignored).
CorrectionRecord correctionRecordFromJson(const nlohmann::json& json);

}  // namespace sorvano
