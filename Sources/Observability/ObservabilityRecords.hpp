#pragma once
// The value types in which Sorvano records its own behaviour, and their JSON form.
//
// Records other than the envelope are aggregates: `Breadcrumb(timestamp, category, level, message, data)`
// builds one member-wise, in declaration order.
//
// Every record converts to and from nlohmann::json through to_json/from_json (found by argument-
// dependent lookup), so `nlohmann::json j = breadcrumb;` and `j.get<Breadcrumb>()` work. Reading is
// strict: a required key that is missing or of the wrong type, or an enumeration text that is none of
// the raw values, throws nlohmann::json::exception and the whole record is unreadable.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Shared/BoundedJson.hpp"

namespace sorvano {

using ObservabilityTags = std::map<std::string, std::string>;

/// Kinds of stored events; the raw value is what the event store writes in its `type` column.
enum class ObservabilityEventType { error, breadcrumb, span, crash };

enum class SpanStatus { ok, error, cancelled };

struct Breadcrumb {
    enum class Category { pipeline, ui, settings, model, audio, system };
    enum class Level { debug, info, warning, error };

    std::string timestamp;  // without fractional seconds
    Category category = Category::system;
    Level level = Level::info;
    std::string message;
    std::optional<ObservabilityTags> data;

    bool operator==(const Breadcrumb&) const = default;
};

struct ErrorEvent {
    std::string errorDomain;
    std::string errorCode;
    std::string message;
    std::optional<std::string> stackTrace;
    bool isFatal = false;
    std::vector<Breadcrumb> breadcrumbs;  // oldest first
    ObservabilityTags context;

    bool operator==(const ErrorEvent&) const = default;
};

struct SpanEvent {
    std::string spanId;
    std::optional<std::string> parentSpanId;
    std::string operationName;
    std::string startTime;  // with milliseconds
    std::string endTime;    // with milliseconds
    double durationMs = 0;
    SpanStatus status = SpanStatus::ok;
    ObservabilityTags tags;

    bool operator==(const SpanEvent&) const = default;
};

/// Application and device facts that fill every envelope.
struct DeviceContext {
    std::string appVersion;
    std::string buildNumber;
    std::string platform;
    std::string osVersion;
    std::string deviceModel;
    std::string locale;

    /// The running process: platform "Linux", the OS's pretty name, the machine's product name and the
    /// locale of the environment. Read afresh on every call.
    static DeviceContext current(const std::string& appVersion = "unknown", const std::string& buildNumber = "unknown");

    bool operator==(const DeviceContext&) const = default;
};

/// The common header stored with every event.
struct ObservabilityEnvelope {
    std::string eventId;
    std::string timestamp;  // without fractional seconds
    ObservabilityEventType type = ObservabilityEventType::breadcrumb;
    std::string appVersion;
    std::string buildNumber;
    std::string platform;
    std::string osVersion;
    std::string deviceModel;
    std::string locale;

    ObservabilityEnvelope() = default;
    ObservabilityEnvelope(std::string eventId, std::string timestamp, ObservabilityEventType type,
                          std::string appVersion, std::string buildNumber, std::string platform,
                          std::string osVersion, std::string deviceModel, std::string locale)
        : eventId(std::move(eventId)), timestamp(std::move(timestamp)), type(type),
          appVersion(std::move(appVersion)), buildNumber(std::move(buildNumber)), platform(std::move(platform)),
          osVersion(std::move(osVersion)), deviceModel(std::move(deviceModel)), locale(std::move(locale)) {}
    /// A fresh event id and the current time, the device facts copied from `context`.
    ObservabilityEnvelope(ObservabilityEventType type, const DeviceContext& context);

    bool operator==(const ObservabilityEnvelope&) const = default;
};

// ---- Raw values -------------------------------------------------------------------------------------

std::string_view rawValue(ObservabilityEventType value);
std::string_view rawValue(SpanStatus value);
std::string_view rawValue(Breadcrumb::Category value);
std::string_view rawValue(Breadcrumb::Level value);

/// Every case of an enumeration, in declaration order.
template <typename E>
inline constexpr auto allCases = std::array<E, 0>{};
template <>
inline constexpr auto allCases<ObservabilityEventType> =
    std::array{ObservabilityEventType::error, ObservabilityEventType::breadcrumb, ObservabilityEventType::span,
               ObservabilityEventType::crash};
template <>
inline constexpr auto allCases<SpanStatus> = std::array{SpanStatus::ok, SpanStatus::error, SpanStatus::cancelled};
template <>
inline constexpr auto allCases<Breadcrumb::Category> =
    std::array{Breadcrumb::Category::pipeline, Breadcrumb::Category::ui,    Breadcrumb::Category::settings,
               Breadcrumb::Category::model,    Breadcrumb::Category::audio, Breadcrumb::Category::system};
template <>
inline constexpr auto allCases<Breadcrumb::Level> = std::array{Breadcrumb::Level::debug, Breadcrumb::Level::info,
                                                               Breadcrumb::Level::warning, Breadcrumb::Level::error};

/// The case whose raw value is `text`, or nothing: `fromRawValue<SpanStatus>("ok")`.
template <typename E>
std::optional<E> fromRawValue(std::string_view text) {
    for (E value : allCases<E>)
        if (rawValue(value) == text) return value;
    return std::nullopt;
}

// ---- JSON -------------------------------------------------------------------------------------------

void to_json(nlohmann::json& j, ObservabilityEventType value);
void from_json(const nlohmann::json& j, ObservabilityEventType& value);
void to_json(nlohmann::json& j, SpanStatus value);
void from_json(const nlohmann::json& j, SpanStatus& value);
void to_json(nlohmann::json& j, Breadcrumb::Category value);
void from_json(const nlohmann::json& j, Breadcrumb::Category& value);
void to_json(nlohmann::json& j, Breadcrumb::Level value);
void from_json(const nlohmann::json& j, Breadcrumb::Level& value);

void to_json(nlohmann::json& j, const Breadcrumb& value);
void from_json(const nlohmann::json& j, Breadcrumb& value);
void to_json(nlohmann::json& j, const ErrorEvent& value);
void from_json(const nlohmann::json& j, ErrorEvent& value);
void to_json(nlohmann::json& j, const SpanEvent& value);
void from_json(const nlohmann::json& j, SpanEvent& value);
void to_json(nlohmann::json& j, const ObservabilityEnvelope& value);
void from_json(const nlohmann::json& j, ObservabilityEnvelope& value);
void to_json(nlohmann::json& j, const DeviceContext& value);
void from_json(const nlohmann::json& j, DeviceContext& value);

/// Compact JSON text of a record, as the event store keeps it.
template <typename Record>
std::string encodeJSON(const Record& record) {
    return nlohmann::json(record).dump();
}

/// The record in `text`, or nothing when the text is not JSON or not a readable record of that kind.
template <typename Record>
std::optional<Record> decodeJSON(std::string_view text) {
    try {
        nlohmann::json document = parseBoundedJsonOrDiscard(text);
        if (document.is_discarded()) return std::nullopt;
        return document.get<Record>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace sorvano
