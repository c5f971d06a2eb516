// The settings document: every setting as one flat JSON object keyed by its defaults key.

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Shared/BoundedJson.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
namespace K = SettingsKeys;

/// A JSON number with an integral value within the signed 64-bit range.
std::optional<int64_t> integerMember(const json& value) {
    // nlohmann keeps a positive integer as unsigned when it needs to, so a value such as
    // 9223372036854775808 fits in uint64_t but has no int64_t form; it is refused here rather than
    // read as some other number.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return value.get<int64_t>();
    }
    // A float with no fraction counts as an integer: 3.0 gives 3, while 3.5, NaN and infinity give
    // no value. The range is checked before the cast because casting an out-of-range double to
    // int64_t is undefined.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    // Strings, booleans, arrays, objects and null all end here with no value.
    return std::nullopt;
}

/// 0, 1, 0.5: as short as the number allows.
std::string shortNumber(double value) {
    // The dump of a double always has a fraction: 1.0 dumps as "1.0" and is cut to "1", while 0.5
    // stays "0.5", so refusal texts read "from 0 to 1".
    std::string text = json(value).dump();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

// Builds refusal wording from the listed cases in their order: for top and bottom it gives one of
// "top", "bottom". The first case opens with a space and a quote, each later one with a comma, a
// space and a quote.
template <typename E, size_t N>
std::string oneOf(const std::array<E, N>& cases) {
    std::string text = "one of";
    for (size_t i = 0; i < N; ++i) text += std::string(i == 0 ? " \"" : ", \"") + std::string(rawValue(cases[i])) + "\"";
    return text;
}

/// Goes through a settings document member by member, keeping what it took and what it refused.
class DocumentReader {
public:
    // Only references are held, so the document and the report must outlive the reader;
    // importSettings makes all three in one scope.
    DocumentReader(const json& document, SettingsImportReport& report) : document_(document), report_(report) {}

    /// The member, unless absent or null (both mean "leave the setting as it is").
    const json* member(const char* key) {
        // The key counts as known as soon as it is asked for, even if it is then absent, null or
        // refused, so collectUnknown reports only members no reader asked about.
        known_.insert(key);
        auto it = document_.find(key);
        if (it == document_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // Refusals and applications are appended in reading order, which is the order importSettings
    // asks for the keys.
    void refuse(const char* key, const std::string& why) { report_.refused.emplace_back(key, why); }
    void applied(const char* key) { report_.applied.emplace_back(key); }

    // Strictly a JSON boolean: 1 or "true" is refused, while absent or null passes silently as no
    // value.
    std::optional<bool> boolean(const char* key) {
        const json* value = member(key);
        if (value && !value->is_boolean()) refuse(key, "takes true or false");
        return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
    }
    std::optional<std::string> text(const char* key, size_t maxBytes) {
        const json* value = member(key);
        if (!value) return std::nullopt;
        if (!value->is_string()) {
            refuse(key, "takes a text");
            return std::nullopt;
        }
        const auto& text = value->get_ref<const std::string&>();
        // The limit counts bytes of the string as stored, not characters.
        if (text.size() > maxBytes) {
            refuse(key, "is longer than " + std::to_string(maxBytes) + " bytes");
            return std::nullopt;
        }
        return text;
    }
    // With the default bounds any int64_t is accepted, so only a non-integer, or an integer beyond
    // the signed 64-bit range, is refused.
    std::optional<int64_t> integer(const char* key, int64_t lowest = std::numeric_limits<int64_t>::min(),
                                   int64_t highest = std::numeric_limits<int64_t>::max()) {
        const json* value = member(key);
        if (!value) return std::nullopt;
        auto number = integerMember(*value);
        if (number && *number >= lowest && *number <= highest) return number;
        // The wording follows which bounds the caller gave: integer(key, 0) refusing -1 says
        // "takes a whole number of at least 0"; with both bounds it names the full range.
        if (lowest == std::numeric_limits<int64_t>::min())
            refuse(key, "takes a whole number");
        else if (highest == std::numeric_limits<int64_t>::max())
            refuse(key, "takes a whole number of at least " + std::to_string(lowest));
        else
            refuse(key, "takes a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest));
        return std::nullopt;
    }
    /// A number within the range; a value no settings page could set is refused.
    std::optional<double> number(const char* key, NumberRange range) {
        const json* value = member(key);
        if (!value) return std::nullopt;
        // Any JSON number is accepted, integer or float, and is read as a double; a non-number, or
        // a number outside the range such as 1.5 against 0 to 1, is refused with the range in its
        // shortest form.
        if (value->is_number()) {
            const double number = value->get<double>();
            if (number >= range.lower && number <= range.upper) return number;
        }
        refuse(key, "takes a number from " + shortNumber(range.lower) + " to " + shortNumber(range.upper));
        return std::nullopt;
    }
    /// The code of a key the hot key can be: only those the key table names can be recorded.
    std::optional<uint32_t> keyCode(const char* key) {
        const json* value = member(key);
        if (!value) return std::nullopt;
        const auto number = integerMember(*value);
        // The value must fit uint32_t before the cast and must then be found by keyCodeEntry; a
        // fitting code the table does not name is refused too. The message quotes the code of the
        // table's last entry as the upper bound.
        if (number && *number >= 0 && *number <= int64_t{UINT32_MAX} && keyCodeEntry(uint32_t(*number)))
            return uint32_t(*number);
        refuse(key, "takes a whole number from 0 to " + std::to_string(keyCodeTable().back().keyCode) +
                        " that names a key");
        return std::nullopt;
    }
    template <typename E, size_t N>
    std::optional<E> oneOfCases(const char* key, std::optional<E> (*fromRaw)(std::string_view),
                                const std::array<E, N>& cases) {
        const json* value = member(key);
        if (!value) return std::nullopt;
        std::optional<E> chosen;
        // Only strings are looked up, so a number or boolean leaves chosen empty and is refused.
        if (value->is_string()) chosen = fromRaw(value->get_ref<const std::string&>());
        // A case the type knows but this platform does not offer is refused like any other text.
        if (chosen && std::find(cases.begin(), cases.end(), *chosen) == cases.end()) chosen.reset();
        if (!chosen) refuse(key, "takes " + oneOf(cases));
        return chosen;
    }

    /// Members that name no setting.
    void collectUnknown() {
        // Must run after every read, since known_ fills only while members are read; duplicates
        // are impossible because object keys are unique.
        for (const auto& [key, value] : document_.items())
            if (!known_.count(key)) report_.unknown.push_back(key);
    }

private:
    const json& document_;
    SettingsImportReport& report_;
    // Every key any reader asked for, checked against the document's keys in collectUnknown.
    std::set<std::string> known_;
};

}  // namespace

// Writes every setting, default values included, so importing the result restores the whole state;
// the keys are the same ones importSettings reads.
std::string SettingsManager::exportSettings() const {
    json document = json::object();
    document[K::launchAtLogin] = launchAtLogin_;
    document[K::soundEffectsEnabled] = soundEffectsEnabled_;
    document[K::dictationMode] = rawValue(dictationMode_);
    document[K::overlayPosition] = rawValue(overlayPosition_);
    document[K::selectedModelId] = selectedModelId_;
    document[K::selectedLanguage] = selectedLanguage_;
    document[K::hotkeyKeyCode] = int64_t{hotkeyKeyCode_};
    document[K::hotkeyModifiers] = static_cast<int64_t>(hotkeyModifiers_);
    document[K::hotkeyMode] = rawValue(hotkeyMode_);
    document[K::postProcessingEnabled] = postProcessingEnabled_;
    document[K::aiFormattingEnabled] = aiFormattingEnabled_;
    document[K::formattingMode] = rawValue(selectedFormattingMode_);
    document[K::voiceCommandsEnabled] = voiceCommandsEnabled_;
    document[K::correctionAutoLearnThreshold] = correctionAutoLearnThreshold_;
    // An unset formatter model is written as null, and import skips null, so importing this leaves
    // the current formatter model as it is rather than clearing it.
    document[K::formatterModelId] = selectedFormatterModelId_ ? json(*selectedFormatterModelId_) : json(nullptr);
    document[K::streamingEnabled] = streamingEnabled_;
    // JSON has no infinities or NaN; null is skipped on import, so such a value is simply not carried.
    document[K::vadSensitivity] = std::isfinite(vadSensitivity_) ? json(vadSensitivity_) : json(nullptr);
    // An unset audio device is left out entirely, which import also treats as leaving the setting
    // unchanged.
    if (selectedAudioDeviceUID_) document[K::selectedAudioDeviceUID] = *selectedAudioDeviceUID_;
    document[K::streamingChunkSize] = streamingChunkSize_;
    document[K::streamingChunkDurationMs] = streamingChunkDurationMs_;
    document[K::streamingLeftContextMs] = streamingLeftContextMs_;
    document[K::streamingRightLookaheadMs] = streamingRightLookaheadMs_;
    document[K::streamingMaxUpdateHz] = streamingMaxUpdateHz_;
    document[K::susurraUpdateIntervalMs] = susurraUpdateIntervalMs_;
    document[K::debugLoggingEnabled] = debugLoggingEnabled_;
    document[K::telemetryEnabled] = telemetryEnabled_;
    document[K::telemetryEndpointURL] = telemetryEndpointURL_;
    // A text that is not valid UTF-8 is written with replacement characters rather than failing the
    // whole export.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// If the bytes are not a JSON object, notDocumentReason is set and the function returns before any
// reader exists, so nothing is applied and no member is reported.
SettingsImportReport SettingsManager::importSettings(std::string_view bytes) {
    SettingsImportReport report;
    json document;
    try {
        // The nesting error is caught first so that its own message, not the generic "not JSON",
        // becomes the reason.
        document = parseBoundedJson(bytes);
    } catch (const JsonNestingError& error) {
        report.notDocumentReason = error.what();
        return report;
    } catch (const json::exception&) {
        report.notDocumentReason = "it is not JSON";
        return report;
    }
    // Valid JSON that is an array, string, number or null is still not a settings document.
    if (!document.is_object()) {
        report.notDocumentReason = "it is not a JSON object";
        return report;
    }
    report.isDocument = true;
    DocumentReader read(document, report);
    // Each accepted member is assigned (and so stored and announced) in the documented order.
    auto apply = [&](const char* key, const auto& value, auto&& assign) {
        // Absent, null or refused values arrive as empty optionals: nothing is assigned and the
        // key is not marked applied, and a key is marked only after its setter has returned.
        if (!value) return;
        assign(*value);
        read.applied(key);
    };

    apply(K::launchAtLogin, read.boolean(K::launchAtLogin), [&](bool v) { setLaunchAtLogin(v); });
    apply(K::soundEffectsEnabled, read.boolean(K::soundEffectsEnabled), [&](bool v) { setSoundEffectsEnabled(v); });
    apply(K::dictationMode, read.oneOfCases(K::dictationMode, dictationModeFromRawValue, offeredDictationModes()),
          [&](DictationMode v) { setDictationMode(v); });
    apply(K::overlayPosition, read.oneOfCases(K::overlayPosition, overlayPositionFromRawValue, allOverlayPositions()),
          [&](OverlayPosition v) { setOverlayPosition(v); });
    apply(K::selectedModelId, read.text(K::selectedModelId, maxModelIdBytes),
          [&](const std::string& v) { setSelectedModelId(v); });
    apply(K::selectedLanguage, read.text(K::selectedLanguage, maxLanguageBytes),
          [&](const std::string& v) { setSelectedLanguage(v); });

    // Both hot-key members are read before either is applied; modifiers must be a whole number of
    // at least 0 so the cast to uint64_t keeps its value.
    const auto keyCode = read.keyCode(K::hotkeyKeyCode);
    const auto modifiers = read.integer(K::hotkeyModifiers, 0);
    // Both members together go in as one pair, so that no half-imported hot key is ever registered.
    if (keyCode && modifiers)
        setHotkey(static_cast<uint32_t>(*keyCode), static_cast<uint64_t>(*modifiers));
    else if (keyCode)
        setHotkeyKeyCode(static_cast<uint32_t>(*keyCode));
    else if (modifiers)
        setHotkeyModifiers(static_cast<uint64_t>(*modifiers));
    // When only one hot-key member is valid, the other keeps its current value and only the valid
    // key is reported as applied.
    if (keyCode) read.applied(K::hotkeyKeyCode);
    if (modifiers) read.applied(K::hotkeyModifiers);

    apply(K::hotkeyMode, read.oneOfCases(K::hotkeyMode, hotkeyModeFromRawValue, allHotkeyModes()),
          [&](HotkeyMode v) { setHotkeyMode(v); });
    apply(K::postProcessingEnabled, read.boolean(K::postProcessingEnabled),
          [&](bool v) { setPostProcessingEnabled(v); });
    apply(K::aiFormattingEnabled, read.boolean(K::aiFormattingEnabled), [&](bool v) { setAiFormattingEnabled(v); });
    apply(K::formattingMode, read.oneOfCases(K::formattingMode, textFormattingModeFromRawValue, allTextFormattingModes()),
          [&](TextFormattingMode v) { setSelectedFormattingMode(v); });
    apply(K::voiceCommandsEnabled, read.boolean(K::voiceCommandsEnabled), [&](bool v) { setVoiceCommandsEnabled(v); });
    // Unlike vadSensitivity, which is refused outside its range, an out-of-range threshold is
    // clamped into correctionAutoLearnThresholdRange and still reported as applied.
    apply(K::correctionAutoLearnThreshold, read.integer(K::correctionAutoLearnThreshold),
          [&](int64_t v) { setCorrectionAutoLearnThreshold(correctionAutoLearnThresholdRange.clamp(v)); });
    apply(K::formatterModelId, read.text(K::formatterModelId, maxModelIdBytes),
          [&](const std::string& v) { setSelectedFormatterModelId(v); });
    apply(K::streamingEnabled, read.boolean(K::streamingEnabled), [&](bool v) { setStreamingEnabled(v); });
    apply(K::vadSensitivity, read.number(K::vadSensitivity, vadSensitivityRange),
          [&](double v) { setVadSensitivity(v); });
    apply(K::selectedAudioDeviceUID, read.text(K::selectedAudioDeviceUID, maxAudioDeviceUIDBytes),
          [&](const std::string& v) { setSelectedAudioDeviceUID(v); });
    apply(K::streamingChunkSize, read.integer(K::streamingChunkSize), [&](int64_t v) { setStreamingChunkSize(v); });
    // The streaming timings are clamped into their ranges in the same way, so any whole number is
    // accepted and brought into range.
    apply(K::streamingChunkDurationMs, read.integer(K::streamingChunkDurationMs),
          [&](int64_t v) { setStreamingChunkDurationMs(streamingChunkDurationRangeMs.clamp(v)); });
    apply(K::streamingLeftContextMs, read.integer(K::streamingLeftContextMs),
          [&](int64_t v) { setStreamingLeftContextMs(streamingLeftContextRangeMs.clamp(v)); });
    apply(K::streamingRightLookaheadMs, read.integer(K::streamingRightLookaheadMs),
          [&](int64_t v) { setStreamingRightLookaheadMs(streamingRightLookaheadRangeMs.clamp(v)); });
    apply(K::streamingMaxUpdateHz, read.integer(K::streamingMaxUpdateHz),
          [&](int64_t v) { setStreamingMaxUpdateHz(streamingMaxUpdateHzRange.clamp(v)); });
    apply(K::susurraUpdateIntervalMs, read.integer(K::susurraUpdateIntervalMs),
          [&](int64_t v) { setSusurraUpdateIntervalMs(susurraUpdateIntervalRangeMs.clamp(v)); });
    apply(K::debugLoggingEnabled, read.boolean(K::debugLoggingEnabled), [&](bool v) { setDebugLoggingEnabled(v); });
    apply(K::telemetryEnabled, read.boolean(K::telemetryEnabled), [&](bool v) { setTelemetryEnabled(v); });
    apply(K::telemetryEndpointURL, read.text(K::telemetryEndpointURL, maxTelemetryEndpointURLBytes),
          [&](const std::string& v) { setTelemetryEndpointURL(v); });
    // Last, after every key has been read, so the unknown list is complete.
    read.collectUnknown();
    return report;
}

}  // namespace sorvano
