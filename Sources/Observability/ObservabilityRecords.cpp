/*
 * Gives the observability records their string names and JSON form. Enumerations map to fixed raw
 * strings in both directions. Each record type lists its fields once in a Schema tuple of Field
 * descriptors, and generic write and read functions walk that tuple, so one list drives both
 * encoding and decoding and each JSON key equals its field name. Optional fields are left out when
 * absent, every other field is required, and a bad value throws a json error. Envelopes and device
 * contexts are also built here, from a fresh identifier, the current time and the machine facts
 * read by DeviceFacts.
 */
#include "Observability/ObservabilityRecords.hpp"

#include <tuple>
#include <type_traits>

#include "Observability/DeviceFacts.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {

using nlohmann::json;

// The return after each switch is reached only for a value outside the enumerators, such as one
// cast from an integer; it falls back to a default name.
std::string_view rawValue(ObservabilityEventType value) {
    switch (value) {
        case ObservabilityEventType::error: return "error";
        case ObservabilityEventType::breadcrumb: return "breadcrumb";
        case ObservabilityEventType::span: return "span";
        case ObservabilityEventType::crash: return "crash";
    }
    return "error";
}

std::string_view rawValue(SpanStatus value) {
    switch (value) {
        case SpanStatus::ok: return "ok";
        case SpanStatus::error: return "error";
        case SpanStatus::cancelled: return "cancelled";
    }
    return "ok";
}

std::string_view rawValue(Breadcrumb::Category value) {
    switch (value) {
        case Breadcrumb::Category::pipeline: return "pipeline";
        case Breadcrumb::Category::ui: return "ui";
        case Breadcrumb::Category::settings: return "settings";
        case Breadcrumb::Category::model: return "model";
        case Breadcrumb::Category::audio: return "audio";
        case Breadcrumb::Category::system: return "system";
    }
    return "system";
}

std::string_view rawValue(Breadcrumb::Level value) {
    switch (value) {
        case Breadcrumb::Level::debug: return "debug";
        case Breadcrumb::Level::info: return "info";
        case Breadcrumb::Level::warning: return "warning";
        case Breadcrumb::Level::error: return "error";
    }
    return "info";
}

// Each envelope gets a new UUID, and its timestamp comes from SystemClock::shared() rather than an
// injected clock, so envelopes built from one context still differ.
ObservabilityEnvelope::ObservabilityEnvelope(ObservabilityEventType type, const DeviceContext& context)
    : eventId(makeUUID()),
      timestamp(iso8601(SystemClock::shared().now())),
      type(type),
      appVersion(context.appVersion),
      buildNumber(context.buildNumber),
      platform(context.platform),
      osVersion(context.osVersion),
      deviceModel(context.deviceModel),
      locale(context.locale) {}

// The platform is always "Linux". The other facts are read from files and the environment again on
// each call, with no caching.
DeviceContext DeviceContext::current(const std::string& appVersion, const std::string& buildNumber) {
    return DeviceContext{appVersion, buildNumber, "Linux", operatingSystemVersion(), hardwareModel(),
                         localeIdentifier()};
}

// ---- JSON -------------------------------------------------------------------------------------------

namespace {

template <typename E>
void enumToJSON(json& j, E value) {
    j = std::string(rawValue(value));
}

template <typename E>
void enumFromJSON(const json& j, E& value) {
    // get_ref throws a type error for anything but a JSON string, so a number where a name is
    // expected fails here. An unknown name fails with error 302 below.
    const auto& text = j.get_ref<const std::string&>();
    auto parsed = fromRawValue<E>(text);
    if (!parsed) throw json::type_error::create(302, "unknown raw value \"" + text + "\"", &j);
    value = *parsed;
}

// Lets Field choose its optional-handling branch at compile time.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One JSON key per field, named as the field. Optional fields are left out when absent and read as
// absent when missing or null; every other key must be present with a value of the right type.
template <typename Record, typename Member>
struct Field {
    // Spelled out: older compilers build aggregates from braces only.
    constexpr Field(const char* key, Member Record::*member) : key(key), member(member) {}

    const char* key;
    Member Record::*member;

    // An absent optional writes no key at all, rather than null.
    void write(json& j, const Record& record) const {
        const auto& value = record.*member;
        if constexpr (IsOptional<Member>::value) {
            if (value) j[key] = *value;
        } else {
            j[key] = value;
        }
    }

    void read(const json& j, Record& record) const {
        auto& value = record.*member;
        if constexpr (IsOptional<Member>::value) {
            auto it = j.find(key);
            // A missing key and an explicit null both read as absent, but a present value of the
            // wrong type still throws.
            if (it == j.end() || it->is_null())
                value.reset();
            else
                value = it->template get<typename Member::value_type>();
        } else {
            // at() throws json's out_of_range for a missing required key.
            const json& item = j.at(key);
            // A boolean would otherwise pass for a number.
            if constexpr (std::is_floating_point_v<Member>)
                if (!item.is_number()) throw json::type_error::create(302, std::string(key) + " is not a number", &item);
            item.get_to(value);
        }
    }
};

// Lets Field("key", &R::member) deduce both template arguments from the member pointer.
template <typename Record, typename Member>
Field(const char*, Member Record::*) -> Field<Record, Member>;

template <typename Record, typename... Fields>
void writeFields(json& j, const Record& record, const Fields&... fields) {
    // Starting from an empty object drops anything j held. JSON objects keep their keys sorted, so
    // the output order does not follow the field list.
    j = json::object();
    (fields.write(j, record), ...);
}

template <typename Record, typename... Fields>
void readFields(const json& j, Record& record, const Fields&... fields) {
    // A non-object is refused before any field is touched. Fields are then read in list order, and
    // the first failure throws, leaving the earlier fields already assigned in the record.
    if (!j.is_object()) throw json::type_error::create(302, std::string("expected an object, found ") + j.type_name(), &j);
    (fields.read(j, record), ...);
}

// Declared only for the records specialised below, so passing any other type to recordToJSON or
// recordFromJSON fails to compile.
template <typename Record>
struct Schema;

template <>
struct Schema<Breadcrumb> {
    using R = Breadcrumb;
    // A member left out of a schema list is neither written nor read, so a field added to a record
    // needs an entry in that record's list.
    static constexpr auto fields = std::make_tuple(Field("timestamp", &R::timestamp), Field("category", &R::category),
                                                   Field("level", &R::level), Field("message", &R::message),
                                                   Field("data", &R::data));
};

template <>
struct Schema<ErrorEvent> {
    using R = ErrorEvent;
    static constexpr auto fields = std::make_tuple(
        Field("errorDomain", &R::errorDomain), Field("errorCode", &R::errorCode), Field("message", &R::message),
        Field("stackTrace", &R::stackTrace), Field("isFatal", &R::isFatal), Field("breadcrumbs", &R::breadcrumbs),
        Field("context", &R::context));
};

template <>
struct Schema<SpanEvent> {
    using R = SpanEvent;
    static constexpr auto fields = std::make_tuple(
        Field("spanId", &R::spanId), Field("parentSpanId", &R::parentSpanId), Field("operationName", &R::operationName),
        Field("startTime", &R::startTime), Field("endTime", &R::endTime), Field("durationMs", &R::durationMs),
        Field("status", &R::status), Field("tags", &R::tags));
};

template <>
struct Schema<ObservabilityEnvelope> {
    using R = ObservabilityEnvelope;
    // Carries the same device keys as DeviceContext plus eventId, timestamp and type, so a
    // context's keys appear unchanged in each envelope.
    static constexpr auto fields = std::make_tuple(
        Field("eventId", &R::eventId), Field("timestamp", &R::timestamp), Field("type", &R::type),
        Field("appVersion", &R::appVersion), Field("buildNumber", &R::buildNumber), Field("platform", &R::platform),
        Field("osVersion", &R::osVersion), Field("deviceModel", &R::deviceModel), Field("locale", &R::locale));
};

template <>
struct Schema<DeviceContext> {
    using R = DeviceContext;
    static constexpr auto fields = std::make_tuple(
        Field("appVersion", &R::appVersion), Field("buildNumber", &R::buildNumber), Field("platform", &R::platform),
        Field("osVersion", &R::osVersion), Field("deviceModel", &R::deviceModel), Field("locale", &R::locale));
};

template <typename Record>
void recordToJSON(json& j, const Record& record) {
    // std::apply spreads the schema tuple into a parameter pack for the fold in writeFields.
    std::apply([&](const auto&... fields) { writeFields(j, record, fields...); }, Schema<Record>::fields);
}

template <typename Record>
void recordFromJSON(const json& j, Record& record) {
    std::apply([&](const auto&... fields) { readFields(j, record, fields...); }, Schema<Record>::fields);
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup in this namespace, which is
// how json(value) and get<T>() reach the enum and schema code.
void to_json(json& j, ObservabilityEventType value) { enumToJSON(j, value); }
void from_json(const json& j, ObservabilityEventType& value) { enumFromJSON(j, value); }
void to_json(json& j, SpanStatus value) { enumToJSON(j, value); }
void from_json(const json& j, SpanStatus& value) { enumFromJSON(j, value); }
void to_json(json& j, Breadcrumb::Category value) { enumToJSON(j, value); }
void from_json(const json& j, Breadcrumb::Category& value) { enumFromJSON(j, value); }
void to_json(json& j, Breadcrumb::Level value) { enumToJSON(j, value); }
void from_json(const json& j, Breadcrumb::Level& value) { enumFromJSON(j, value); }

void to_json(json& j, const Breadcrumb& value) { recordToJSON(j, value); }
void from_json(const json& j, Breadcrumb& value) { recordFromJSON(j, value); }
void to_json(json& j, const ErrorEvent& value) { recordToJSON(j, value); }
void from_json(const json& j, ErrorEvent& value) { recordFromJSON(j, value); }
void to_json(json& j, const SpanEvent& value) { recordToJSON(j, value); }
void from_json(const json& j, SpanEvent& value) { recordFromJSON(j, value); }
void to_json(json& j, const ObservabilityEnvelope& value) { recordToJSON(j, value); }
void from_json(const json& j, ObservabilityEnvelope& value) { recordFromJSON(j, value); }
void to_json(json& j, const DeviceContext& value) { recordToJSON(j, value); }
void from_json(const json& j, DeviceContext& value) { recordFromJSON(j, value); }

}  // namespace sorvano
