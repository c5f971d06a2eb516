/*
 * Reads typed members out of parsed JSON objects and turns every library failure into a
 * JsonReadError that names the member and what is wrong. parseJsonDocument and
 * serializeJsonDocument convert between bytes and JSON. The member readers build on jsonMember,
 * the required forms on the optional ones, and the UUID readers on the string reader plus
 * canonicalIdentifier.
 */
#include "PostProcessing/JsonReading.hpp"

#include <cctype>

#include "Shared/BoundedJson.hpp"
#include "Shared/Identifiers.hpp"

namespace sorvano {
namespace {

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

}  // namespace

nlohmann::json parseJsonDocument(const Bytes& bytes) {
    try {
        return parseBoundedJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const JsonNestingError& error) {
        throw JsonReadError(std::string("not a readable JSON document: ") + error.what());
    } catch (const nlohmann::json::parse_error& error) {
        throw JsonReadError("not a JSON document (error at byte " + std::to_string(error.byte) + ")");
    } catch (const nlohmann::json::exception&) {
        // Well-formed text the parser still refuses, such as a number too large for a double.
        throw JsonReadError("not a readable JSON document (a number is out of range)");
    }
}

Bytes serializeJsonDocument(const nlohmann::json& json) {
    try {
        // dump() in its default strict mode throws on a string that is not valid UTF-8.
        return toBytes(json.dump());
    } catch (const nlohmann::json::exception&) {
        throw JsonReadError("a text is not valid UTF-8");
    }
}

const nlohmann::json* jsonMember(const nlohmann::json& object, const char* key) {
    // Checked before the lookup, so a non-object throws even when the key would be missing.
    if (!object.is_object()) throw JsonReadError("not a JSON object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw JsonReadError(quoted(key) + " is not a text");
    return value->get<std::string>();
}

std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw JsonReadError(quoted(key) + " is not true or false");
    return value->get<bool>();
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    // A present null counts as missing here too, so {"appName": null} reports "is missing".
    auto value = optionalString(object, key);
    if (!value) throw JsonReadError(quoted(key) + " is missing");
    return *value;
}

bool requiredBool(const nlohmann::json& object, const char* key) {
    auto value = optionalBool(object, key);
    if (!value) throw JsonReadError(quoted(key) + " is missing");
    return *value;
}

std::optional<std::string> optionalUUID(const nlohmann::json& object, const char* key) {
    auto text = optionalString(object, key);
    if (!text) return std::nullopt;
    if (!isUUID(*text)) throw JsonReadError(quoted(key) + " is not a UUID");
    // The text already passed isUUID, so this only upper-cases it and never makes a new id.
    return canonicalIdentifier(*text);
}

std::string canonicalIdentifier(const std::string& id) {
    // Every call on a non-UUID returns a different fresh UUID.
    if (!isUUID(id)) return makeUUID();
    std::string upper = id;
    // The cast to unsigned char keeps bytes above 127 out of toupper's undefined range.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string requiredUUID(const nlohmann::json& object, const char* key) {
    auto value = optionalUUID(object, key);
    if (!value) throw JsonReadError(quoted(key) + " is missing");
    return *value;
}

void throwNotOneOf(const char* key, const std::string& raw) {
    throw JsonReadError(quoted(key) + " holds \"" + raw + "\", which is not one of its values");
}

}  // namespace sorvano
