/*
 * Decides whether two frontmost-application records are one program, and converts records to and
 * from JSON through the JsonReading helpers.
 */
#include "PostProcessing/FrontmostAppInfo.hpp"

#include <limits>

#include "PostProcessing/JsonReading.hpp"

namespace sorvano {

bool isSameProgram(const FrontmostAppInfo& a, const FrontmostAppInfo& b) {
    if (a.bundleIdentifier != b.bundleIdentifier) return false;
    // Two records with real ids match on the id alone; if either is named only by its executable,
    // both must carry the same process id, and two missing ones do not match.
    if (!a.namedByExecutable && !b.namedByExecutable) return true;
    return a.processIdentifier && a.processIdentifier == b.processIdentifier;
}

void to_json(nlohmann::json& json, const FrontmostAppInfo& app) {
    json = {{"bundleIdentifier", app.bundleIdentifier}, {"appName", app.appName}, {"isTerminal", app.isTerminal}};
    if (app.processIdentifier) json["processIdentifier"] = *app.processIdentifier;
    if (!app.windowClass.empty()) json["windowClass"] = app.windowClass;
    if (app.namedByExecutable) json["namedByExecutable"] = true;
}

void from_json(const nlohmann::json& json, FrontmostAppInfo& app) {
    app.bundleIdentifier = requiredString(json, "bundleIdentifier");
    app.appName = requiredString(json, "appName");
    app.isTerminal = requiredBool(json, "isTerminal");
    app.processIdentifier.reset();
    if (const nlohmann::json* pid = jsonMember(json, "processIdentifier")) {
        // The process id is accepted only in 32-bit signed range: an unsigned number must not
        // exceed the maximum and a signed one must lie between the limits, so 4294967296 or a
        // fraction is rejected.
        constexpr int64_t low = std::numeric_limits<int32_t>::min();
        constexpr int64_t high = std::numeric_limits<int32_t>::max();
        bool fits = pid->is_number_unsigned() ? pid->get<uint64_t>() <= static_cast<uint64_t>(high)
                    : pid->is_number_integer() ? pid->get<int64_t>() >= low && pid->get<int64_t>() <= high
                                               : false;
        if (!fits) throw JsonReadError("\"processIdentifier\" is not a 32-bit integer");
        app.processIdentifier = static_cast<int32_t>(pid->get<int64_t>());
    }
    app.windowClass = optionalString(json, "windowClass").value_or(std::string());
    app.namedByExecutable = optionalBool(json, "namedByExecutable").value_or(false);
}

}  // namespace sorvano
