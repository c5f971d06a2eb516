/*
 * Converts correction records to and from JSON. Reading throws JsonReadError naming the first
 * missing or mistyped member. The capture time is written with kReferenceDateOffset subtracted and
 * read back with it added, so a round trip restores it.
 */
#include "Corrections/CorrectionRecord.hpp"

#include <nlohmann/json.hpp>

#include "PostProcessing/JsonReading.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

// Only JSON integers pass; a value written as 3.0 is parsed as a float and rejected.
int64_t requiredInteger(const nlohmann::json& object, const char* key) {
    const auto* member = jsonMember(object, key);
    if (!member) throw JsonReadError(std::string("\"") + key + "\" is missing");
    if (!member->is_number_integer()) throw JsonReadError(std::string("\"") + key + "\" is not a whole number");
    return member->get<int64_t>();
}

// Accepts integers as well as floats.
double requiredNumber(const nlohmann::json& object, const char* key) {
    const auto* member = jsonMember(object, key);
    if (!member) throw JsonReadError(std::string("\"") + key + "\" is missing");
    if (!member->is_number()) throw JsonReadError(std::string("\"") + key + "\" is not a number");
    return member->get<double>();
}

}  // namespace

nlohmann::json correctionRecordJson(const CorrectionRecord& record) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& pair : record.pairs) {
        pairs.push_back({{"original", pair.original}, {"corrected", pair.corrected}, {"count", pair.count}});
    }
    nlohmann::json json = {{"id", record.id},
                           {"capturedAt", record.capturedAt - kReferenceDateOffset},
                           {"injectedText", record.injectedText},
                           {"observedText", record.observedText},
                           {"pairs", std::move(pairs)}};
    // Absent optional members are left out of the object rather than written as null, and
    // optionalString reads their absence back as none.
    if (record.appBundleIdentifier) json["appBundleIdentifier"] = *record.appBundleIdentifier;
    if (record.appName) json["appName"] = *record.appName;
    return json;
}

CorrectionRecord correctionRecordFromJson(const nlohmann::json& json) {
    CorrectionRecord record;
    record.id = requiredUUID(json, "id");
    record.capturedAt = requiredNumber(json, "capturedAt") + kReferenceDateOffset;
    record.appBundleIdentifier = optionalString(json, "appBundleIdentifier");
    record.appName = optionalString(json, "appName");
    record.injectedText = requiredString(json, "injectedText");
    record.observedText = requiredString(json, "observedText");
    const auto* pairs = jsonMember(json, "pairs");
    if (!pairs) throw JsonReadError("\"pairs\" is missing");
    if (!pairs->is_array()) throw JsonReadError("\"pairs\" is not a list");
    // A single malformed pair makes the whole record unreadable.
    for (const auto& item : *pairs) {
        record.pairs.push_back({requiredString(item, "original"), requiredString(item, "corrected"),
                                requiredInteger(item, "count")});
    }
    return record;
}

}  // namespace sorvano
