#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Observability/DeviceFacts.hpp"
#include "Observability/ObservabilityRecords.hpp"
#include "Shared/Identifiers.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
using nlohmann::json;

namespace {

Breadcrumb sampleBreadcrumb(std::optional<ObservabilityTags> data) {
    return Breadcrumb{"2026-03-01T10:00:00Z", Breadcrumb::Category::audio, Breadcrumb::Level::warning,
                      "Device changed", std::move(data)};
}

ObservabilityEnvelope sampleEnvelope() {
    return ObservabilityEnvelope("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "2026-03-01T10:00:00Z",
                                 ObservabilityEventType::span, "1.2.0", "42", "Linux", "Debian GNU/Linux 12",
                                 "ThinkPad", "de_DE");
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(ObservabilityRecords, RawValuesRoundTripInDeclarationOrder) {
    std::vector<std::string> categories, levels, statuses, types;
    for (auto c : allCases<Breadcrumb::Category>) categories.emplace_back(rawValue(c));
    for (auto l : allCases<Breadcrumb::Level>) levels.emplace_back(rawValue(l));
    for (auto s : allCases<SpanStatus>) statuses.emplace_back(rawValue(s));
    for (auto t : allCases<ObservabilityEventType>) types.emplace_back(rawValue(t));
    EXPECT_EQ(categories, (std::vector<std::string>{"pipeline", "ui", "settings", "model", "audio", "system"}));
    EXPECT_EQ(levels, (std::vector<std::string>{"debug", "info", "warning", "error"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "error", "cancelled"}));
    EXPECT_EQ(types, (std::vector<std::string>{"error", "breadcrumb", "span", "crash"}));

    EXPECT_EQ(fromRawValue<ObservabilityEventType>("crash"), ObservabilityEventType::crash);
    EXPECT_EQ(fromRawValue<Breadcrumb::Level>("warning"), Breadcrumb::Level::warning);
    EXPECT_FALSE(fromRawValue<Breadcrumb::Level>("Warning"));
    EXPECT_FALSE(fromRawValue<SpanStatus>(""));
}

TEST(ObservabilityRecords, OptionalFieldsAreOmittedWhenAbsentAndEmptyMapsAreKept) {
    json without = sampleBreadcrumb(std::nullopt);
    EXPECT_FALSE(without.contains("data"));
    EXPECT_EQ(without["category"], "audio");
    EXPECT_EQ(without["level"], "warning");
    json empty = sampleBreadcrumb(ObservabilityTags{});
    ASSERT_TRUE(empty.contains("data"));
    EXPECT_TRUE(empty["data"].is_object());
    EXPECT_EQ(empty.dump().find('\n'), std::string::npos) << "compact, one line";

    ErrorEvent error{"CaptureError", "engineNotRunning", "The audio engine is not running", std::nullopt, true,
                     {sampleBreadcrumb(std::nullopt), sampleBreadcrumb(ObservabilityTags{{"device", "USB"}})}, {}};
    json errorJSON = error;
    EXPECT_FALSE(errorJSON.contains("stackTrace"));
    EXPECT_TRUE(errorJSON["isFatal"].is_boolean());
    EXPECT_TRUE(errorJSON["context"].is_object());
    EXPECT_EQ(errorJSON["breadcrumbs"].size(), 2u);

    SpanEvent span{"ID", std::nullopt, "asr.batchTranscribe", "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.250Z",
                   250.5, SpanStatus::cancelled, {{"audioSamples", "16000"}}};
    json spanJSON = span;
    EXPECT_FALSE(spanJSON.contains("parentSpanId"));
    EXPECT_TRUE(spanJSON["durationMs"].is_number());
    EXPECT_EQ(spanJSON["status"], "cancelled");

    // Each record reads back equal to what was written, through text as the store keeps it.
    EXPECT_EQ(decodeJSON<Breadcrumb>(encodeJSON(sampleBreadcrumb(std::nullopt))), sampleBreadcrumb(std::nullopt));
    EXPECT_EQ(decodeJSON<Breadcrumb>(encodeJSON(sampleBreadcrumb(ObservabilityTags{}))),
              sampleBreadcrumb(ObservabilityTags{}));
    EXPECT_NE(decodeJSON<Breadcrumb>(encodeJSON(sampleBreadcrumb(ObservabilityTags{}))),
              sampleBreadcrumb(std::nullopt)) << "an empty map is not an absent one";
    EXPECT_EQ(decodeJSON<ErrorEvent>(encodeJSON(error)), error);
    error.stackTrace = "frame 0\nframe 1";
    EXPECT_EQ(decodeJSON<ErrorEvent>(encodeJSON(error)), error);
    EXPECT_EQ(decodeJSON<SpanEvent>(encodeJSON(span)), span);
    span.parentSpanId = "PARENT";
    EXPECT_EQ(decodeJSON<SpanEvent>(encodeJSON(span)), span);
    EXPECT_EQ(decodeJSON<ObservabilityEnvelope>(encodeJSON(sampleEnvelope())), sampleEnvelope());
    DeviceContext context{"1.0", "7", "Linux", "Debian", "Box", "en_GB"};
    EXPECT_EQ(decodeJSON<DeviceContext>(encodeJSON(context)), context);
}

TEST(ObservabilityRecords, ReadingIsStrictAboutRequiredKeysTypesAndRawValues) {
    json envelope = sampleEnvelope();
    for (const char* key : {"eventId", "timestamp", "type", "appVersion", "buildNumber", "platform", "osVersion",
                            "deviceModel", "locale"}) {
        json missing = envelope;
        missing.erase(key);
        EXPECT_FALSE(decodeJSON<ObservabilityEnvelope>(missing.dump())) << "without " << key;
        json nulled = envelope;
        nulled[key] = nullptr;
        EXPECT_FALSE(decodeJSON<ObservabilityEnvelope>(nulled.dump())) << key << " as null";
    }
    json extra = envelope;
    extra["somethingNew"] = 3;
    EXPECT_EQ(decodeJSON<ObservabilityEnvelope>(extra.dump()), sampleEnvelope()) << "unknown keys are ignored";

    json breadcrumb = sampleBreadcrumb(std::nullopt);
    breadcrumb["data"] = nullptr;
    EXPECT_EQ(decodeJSON<Breadcrumb>(breadcrumb.dump()), sampleBreadcrumb(std::nullopt)) << "null optional";

    struct Case {
        const char* name;
        std::function<bool()> decodes;
    };
    auto with = [](json j, const char* key, json value) {
        j[key] = std::move(value);
        return j.dump();
    };
    json error = ErrorEvent{"D", "C", "M", std::nullopt, false, {}, {}};
    json span = SpanEvent{"S", std::nullopt, "op", "a", "b", 1, SpanStatus::ok, {}};
    std::vector<Case> cases = {
        {"unknown level", [&] { return bool(decodeJSON<Breadcrumb>(with(breadcrumb, "level", "fatal"))); }},
        {"unknown category", [&] { return bool(decodeJSON<Breadcrumb>(with(breadcrumb, "category", "net"))); }},
        {"number as message", [&] { return bool(decodeJSON<Breadcrumb>(with(breadcrumb, "message", 5))); }},
        {"data with a number", [&] { return bool(decodeJSON<Breadcrumb>(with(breadcrumb, "data", {{"k", 1}}))); }},
        {"isFatal as number", [&] { return bool(decodeJSON<ErrorEvent>(with(error, "isFatal", 1))); }},
        {"breadcrumbs missing", [&] {
             json j = error;
             j.erase("breadcrumbs");
             return bool(decodeJSON<ErrorEvent>(j.dump()));
         }},
        {"bad breadcrumb inside", [&] {
             return bool(decodeJSON<ErrorEvent>(with(error, "breadcrumbs", json::array({with(breadcrumb, "level", "x")}))));
         }},
        {"durationMs as text", [&] { return bool(decodeJSON<SpanEvent>(with(span, "durationMs", "12"))); }},
        {"durationMs as boolean", [&] { return bool(decodeJSON<SpanEvent>(with(span, "durationMs", true))); }},
        {"unknown status", [&] { return bool(decodeJSON<SpanEvent>(with(span, "status", "failed"))); }},
        {"type of envelope unknown", [&] { return bool(decodeJSON<ObservabilityEnvelope>(with(envelope, "type", "log"))); }},
        {"array, not object", [&] { return bool(decodeJSON<DeviceContext>("[]")); }},
        {"not JSON", [&] { return bool(decodeJSON<SpanEvent>("{\"spanId\":")); }},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
    EXPECT_TRUE(decodeJSON<SpanEvent>(with(span, "durationMs", 12))) << "an integer is a number";
}

TEST(ObservabilityRecords, EnvelopeTakesAFreshIdTheTimeAndTheDeviceFacts) {
    DeviceContext context{"2.0", "99", "Linux", "Debian GNU/Linux 12 (bookworm)", "Box", "fr_FR"};
    ObservabilityEnvelope first(ObservabilityEventType::error, context);
    ObservabilityEnvelope second(ObservabilityEventType::error, context);
    EXPECT_NE(first.eventId, second.eventId);
    EXPECT_TRUE(isUUID(first.eventId));
    EXPECT_EQ(first.eventId, [&] {
        std::string upper = first.eventId;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
    EXPECT_TRUE(std::regex_match(first.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << first.timestamp;
    EXPECT_EQ(first.type, ObservabilityEventType::error);
    EXPECT_EQ(first.appVersion, "2.0");
    EXPECT_EQ(first.buildNumber, "99");
    EXPECT_EQ(first.platform, "Linux");
    EXPECT_EQ(first.osVersion, context.osVersion);
    EXPECT_EQ(first.deviceModel, "Box");
    EXPECT_EQ(first.locale, "fr_FR");
}

TEST(DeviceContext, CurrentDescribesThisMachine) {
    auto context = DeviceContext::current();
    EXPECT_EQ(context.appVersion, "unknown");
    EXPECT_EQ(context.buildNumber, "unknown");
    EXPECT_EQ(context.platform, "Linux");
    EXPECT_FALSE(context.osVersion.empty());
    EXPECT_FALSE(context.locale.empty());
    // Whatever the machine reports must be storable as JSON text.
    EXPECT_NO_THROW(nlohmann::json(context).dump());
    auto named = DeviceContext::current("3.1", "120");
    EXPECT_EQ(named.appVersion, "3.1");
    EXPECT_EQ(named.buildNumber, "120");
}

TEST(DeviceContext, HardwareModelReadsTheProductNameUpToAZeroByte) {
    test::TempDir dir;
    EXPECT_EQ(hardwareModel(dir / "missing"), "unknown");
    EXPECT_EQ(hardwareModel(dir.path()), "unknown") << "a folder cannot be read as the name";
    struct Case {
        std::string bytes;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"ThinkPad X1 Carbon\n", "ThinkPad X1 Carbon"},
        {std::string("Model\0", 6), "Model"},
        {std::string("Mod\0el", 6), "Mod"},
        {std::string("\0Model", 6), ""},
        {"Caf\xC3\xA9 Box", "Caf\xC3\xA9 Box"},
        {"Bad\xFF" "Byte", "Bad\xEF\xBF\xBD" "Byte"},
    };
    for (const auto& c : cases) {
        writeBytes(dir / "product_name", c.bytes);
        auto model = hardwareModel(dir / "product_name");
        EXPECT_EQ(model, c.expected);
        EXPECT_EQ(model.find('\0'), std::string::npos);
    }
}

TEST(DeviceContext, OperatingSystemVersionAndLocale) {
    test::TempDir dir;
    writeBytes(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    EXPECT_EQ(operatingSystemVersion(dir / "os-release"), "Debian GNU/Linux 12 (bookworm)");
    writeBytes(dir / "os-release", "PRETTY_NAME=Plain\n");
    EXPECT_EQ(operatingSystemVersion(dir / "os-release"), "Plain");
    writeBytes(dir / "os-release", "NAME=Nothing pretty\n");
    auto fallback = operatingSystemVersion(dir / "os-release");
    EXPECT_NE(fallback.find("Linux"), std::string::npos) << "kernel name and release: " << fallback;
    EXPECT_EQ(operatingSystemVersion(dir / "missing"), fallback);

    struct Case {
        EnvironmentMap env;
        std::string expected;
    };
    std::vector<Case> cases = {
        {{{"LANG", "de_DE.UTF-8"}}, "de_DE"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, "fr_FR"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "sr_RS@latin"}}, "sr_RS"},
        {{{"LANG", "C.UTF-8"}}, "en_US_POSIX"},
        {{{"LC_ALL", ""}, {"LANG", "POSIX"}}, "en_US_POSIX"},
        {{}, "en_US_POSIX"},
    };
    for (const auto& c : cases) EXPECT_EQ(localeIdentifier(c.env), c.expected);
}
