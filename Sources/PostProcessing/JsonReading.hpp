#pragma once
// Typed reads of JSON object members for the stored documents, with messages that say which member
// is wrong and how. A member that holds null counts as missing.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "PostProcessing/EnumNames.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Parses UTF-8 JSON text; throws JsonReadError when the bytes are not a JSON document or nest deeper
/// than kMaxJsonNesting (Shared/BoundedJson.hpp).
nlohmann::json parseJsonDocument(const Bytes& bytes);
/// Compact UTF-8 JSON text; throws JsonReadError when a text in it is not valid UTF-8.
Bytes serializeJsonDocument(const nlohmann::json& json);

/// The member, or null when it is missing or null. Throws when `object` is not a JSON object.
const nlohmann::json* jsonMember(const nlohmann::json& object, const char* key);

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
std::string requiredString(const nlohmann::json& object, const char* key);
bool requiredBool(const nlohmann::json& object, const char* key);
/// A UUID text, returned in upper case.
std::string requiredUUID(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalUUID(const nlohmann::json& object, const char* key);

/// The id in the stored form (upper-case UUID text); a text that is no UUID gets a new one, so that
/// nothing is stored that the next launch could not read back.
std::string canonicalIdentifier(const std::string& id);

[[noreturn]] void throwNotOneOf(const char* key, const std::string& raw);

template <class E, size_t N>
std::optional<E> optionalEnum(const nlohmann::json& object, const char* key, const EnumNames<E, N>& names) {
    auto raw = optionalString(object, key);
    if (!raw) return std::nullopt;
    auto value = names.fromRaw(*raw);
    if (!value) throwNotOneOf(key, *raw);
    return value;
}

template <class E, size_t N>
E requiredEnum(const nlohmann::json& object, const char* key, const EnumNames<E, N>& names) {
    std::string raw = requiredString(object, key);
    auto value = names.fromRaw(raw);
    if (!value) throwNotOneOf(key, raw);
    return *value;
}

}  // namespace sorvano
