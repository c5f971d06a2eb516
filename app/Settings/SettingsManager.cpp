/*
 * Implements the settings object. The constructor reads each setting from the user-defaults store
 * through small helpers that choose a fallback when a key is missing or, for texts, too long. Each
 * setter assigns the member, writes the store and then emits its NOTIFY signal followed by
 * settingsChanged(). Five settings are read and persisted through runtime-settings helpers that
 * are handed the environment map or the store. Ranged integers pass through assignClamped, and the
 * hot-key setters end with hotkeyChanged. Two local macros stamp out the plain Boolean setters and
 * the clamped ones.
 */
#include "app/Settings/SettingsManager.hpp"

#include <cmath>
#include <limits>

#include "Shared/Logger.hpp"
#include "app/Diagnostics/TelemetryUploader.hpp"
#include "app/Settings/RuntimeSettings.hpp"

namespace sorvano {
namespace {

using PP = PostProcessingRuntimeSettings;

// Only an absent key yields the fallback. A key that is present but for which boolValue gives
// nothing reads as false, so a damaged soundEffectsEnabled entry turns sound off rather than back
// to its default of true.
bool storedBool(const UserDefaults& defaults, const char* key, bool fallback) {
    if (!defaults.contains(key)) return fallback;
    return defaults.boolValue(key).value_or(false);
}

// As with storedBool, only an absent key gives the fallback. A present entry that is not an
// integer reads as 0, so a damaged streamingChunkSize loads as 0, not 512.
int64_t storedInteger(const UserDefaults& defaults, const char* key, int64_t fallback) {
    if (!defaults.contains(key)) return fallback;
    return defaults.integerValue(key).value_or(0);
}

// Unlike the helpers above, a present but unrecognised text also yields first, as does a missing
// key or one for which stringValue gives nothing. For example, a stored dictationMode that fromRaw
// cannot parse loads as pushToTalk.
template <typename E>
E storedEnum(const UserDefaults& defaults, const char* key, std::optional<E> (*fromRaw)(std::string_view), E first) {
    auto text = defaults.stringValue(key);
    if (!text) return first;
    return fromRaw(*text).value_or(first);
}

// A stored text longer than the setting takes (a hand-edited file, an older import) counts as absent:
// every read of it would otherwise cost its whole length again.
std::optional<std::string> storedText(const UserDefaults& defaults, const char* key, size_t maxBytes) {
    auto text = defaults.stringValue(key);
    // The limit is inclusive: a 64-byte language code loads, a 65-byte one is logged and treated
    // as absent.
    if (!text || text->size() <= maxBytes) return text;
    Log::warning("Settings", std::string("Ignored the stored ") + key + " of " + std::to_string(text->size()) +
                                 " bytes (at most " + std::to_string(maxBytes) + ")");
    return std::nullopt;
}

}  // namespace

SettingsManager::SettingsManager(std::shared_ptr<UserDefaults> defaults, EnvironmentMap environment, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), environment_(std::move(environment)) {
    // Members not assigned here keep their in-class defaults. The hot-key pair is the only one
    // assigned conditionally.
    const UserDefaults& store = *defaults_;
    launchAtLogin_ = store.boolValue(SettingsKeys::launchAtLogin).value_or(false);
    soundEffectsEnabled_ = storedBool(store, SettingsKeys::soundEffectsEnabled, true);
    dictationMode_ = storedEnum(store, SettingsKeys::dictationMode, dictationModeFromRawValue, DictationMode::pushToTalk);
    overlayPosition_ = storedEnum(store, SettingsKeys::overlayPosition, overlayPositionFromRawValue, OverlayPosition::top);
    selectedModelId_ = storedText(store, SettingsKeys::selectedModelId, maxModelIdBytes).value_or(defaultModelId);
    selectedLanguage_ = storedText(store, SettingsKeys::selectedLanguage, maxLanguageBytes).value_or(defaultLanguage);

    // The rest of the system needs a 32-bit key code and a word of flag bits; anything else that a
    // hand-edited or damaged file holds falls back to the default key rather than to a truncated one.
    const int64_t keyCode = store.integerValue(SettingsKeys::hotkeyKeyCode).value_or(0);
    const int64_t modifiers = store.integerValue(SettingsKeys::hotkeyModifiers).value_or(0);
    // Both values must pass, or neither member is assigned and the in-class 0, 0 stays. For
    // example, a stored key code of 4294967296 also discards valid modifiers. A missing key reads
    // as 0, which passes.
    if (keyCode >= 0 && keyCode <= int64_t{std::numeric_limits<uint32_t>::max()} && modifiers >= 0) {
        hotkeyKeyCode_ = static_cast<uint32_t>(keyCode);
        hotkeyModifiers_ = static_cast<uint64_t>(modifiers);
    }
    hotkeyMode_ = storedEnum(store, SettingsKeys::hotkeyMode, hotkeyModeFromRawValue, HotkeyMode::pushToTalk);

    // These five are resolved by the runtime-settings helpers with the environment map, so the
    // environment can decide the value. Whatever they return is held here but not written back
    // until the matching setter runs.
    postProcessingEnabled_ = PP::resolvePostProcessingEnabled(environment_, store);
    aiFormattingEnabled_ = PP::resolveAIFormattingEnabled(environment_, store);
    selectedFormattingMode_ = PP::resolveDefaultMode(environment_, store);
    // Left empty, meaning no formatter model is chosen, when the key is absent or over
    // maxModelIdBytes, rather than falling back to a default id.
    selectedFormatterModelId_ = storedText(store, SettingsKeys::formatterModelId, maxModelIdBytes);
    voiceCommandsEnabled_ = storedBool(store, SettingsKeys::voiceCommandsEnabled, true);
    correctionAutoLearnThreshold_ = CorrectionLearningRuntimeSettings::resolveThreshold(environment_, store);
    streamingEnabled_ = StreamingRuntimeSettings::resolveEnabled(environment_, store);
    // Only a missing key gives defaultVadSensitivity. A present non-number reads as 0.0, and no
    // range check is made here, so any stored double loads as it is.
    vadSensitivity_ = store.contains(SettingsKeys::vadSensitivity)
                          ? store.doubleValue(SettingsKeys::vadSensitivity).value_or(0.0)
                          : defaultVadSensitivity;
    selectedAudioDeviceUID_ = storedText(store, SettingsKeys::selectedAudioDeviceUID, maxAudioDeviceUIDBytes);
    streamingChunkSize_ = storedInteger(store, SettingsKeys::streamingChunkSize, defaultStreamingChunkSize);

    // A present value is clamped into its range. For example, a stored streamingChunkDurationMs of
    // 5000 loads as 1200, while a present non-integer becomes 0 and clamps to the lower bound of
    // 120. A missing key gives the default.
    auto ranged = [&](const char* key, IntegerRange range, int64_t fallback) {
        return store.contains(key) ? range.clamp(store.integerValue(key).value_or(0)) : fallback;
    };
    streamingChunkDurationMs_ =
        ranged(SettingsKeys::streamingChunkDurationMs, streamingChunkDurationRangeMs, defaultStreamingChunkDurationMs);
    streamingLeftContextMs_ =
        ranged(SettingsKeys::streamingLeftContextMs, streamingLeftContextRangeMs, defaultStreamingLeftContextMs);
    streamingRightLookaheadMs_ = ranged(SettingsKeys::streamingRightLookaheadMs, streamingRightLookaheadRangeMs,
                                        defaultStreamingRightLookaheadMs);
    streamingMaxUpdateHz_ =
        ranged(SettingsKeys::streamingMaxUpdateHz, streamingMaxUpdateHzRange, defaultStreamingMaxUpdateHz);
    susurraUpdateIntervalMs_ =
        ranged(SettingsKeys::susurraUpdateIntervalMs, susurraUpdateIntervalRangeMs, defaultSusurraUpdateIntervalMs);

    debugLoggingEnabled_ = store.boolValue(SettingsKeys::debugLoggingEnabled).value_or(false);
    telemetryEnabled_ = storedBool(store, SettingsKeys::telemetryEnabled, true);
    telemetryEndpointURL_ = storedText(store, SettingsKeys::telemetryEndpointURL, maxTelemetryEndpointURLBytes)
                                .value_or(kDefaultTelemetryEndpointURL);
}

SettingsManager::~SettingsManager() = default;

void SettingsManager::storeBool(const char* key, bool value) { defaults_->set(key, value); }

// An empty optional removes the key, so the next construction reads it as absent and loads nothing
// chosen.
void SettingsManager::storeOptionalString(const char* key, const std::optional<std::string>& value) {
    if (value)
        defaults_->set(key, *value);
    else
        defaults_->remove(key);
}

// The member takes the raw value first, so listeners of the first announcement read the raw value
// through the getter. When clamping changes it, the raw value is announced, then the member takes
// the clamped value, which is stored and announced again. For example, setStreamingMaxUpdateHz(40)
// emits 40 and settingsChanged, then stores 30 and emits 30 and settingsChanged. An in-range value
// is stored and announced once.
void SettingsManager::assignClamped(int64_t& member, int64_t value, IntegerRange range, IntegerSignal signal,
                                    const std::function<void(int64_t)>& store) {
    member = value;
    const int64_t clamped = range.clamp(value);
    if (clamped != value) {
        emit(this->*signal)(value);
        emit settingsChanged();
        member = clamped;
    }
    // Only the clamped value is passed on, so a raw out-of-range value never reaches the store.
    store(clamped);
    emit(this->*signal)(clamped);
    emit settingsChanged();
}

// Each generated setter assigns, stores and announces unconditionally, even when the value equals
// the current one.
#define SORVANO_BOOL_SETTER(Setter, member, key, signal) \
    void SettingsManager::Setter(bool value) {           \
        member = value;                                  \
        storeBool(key, value);                           \
        emit signal(value);                              \
        emit settingsChanged();                          \
    }

SORVANO_BOOL_SETTER(setLaunchAtLogin, launchAtLogin_, SettingsKeys::launchAtLogin, launchAtLoginChanged)
SORVANO_BOOL_SETTER(setSoundEffectsEnabled, soundEffectsEnabled_, SettingsKeys::soundEffectsEnabled,
                    soundEffectsEnabledChanged)
SORVANO_BOOL_SETTER(setVoiceCommandsEnabled, voiceCommandsEnabled_, SettingsKeys::voiceCommandsEnabled,
                    voiceCommandsEnabledChanged)
SORVANO_BOOL_SETTER(setDebugLoggingEnabled, debugLoggingEnabled_, SettingsKeys::debugLoggingEnabled,
                    debugLoggingEnabledChanged)
SORVANO_BOOL_SETTER(setTelemetryEnabled, telemetryEnabled_, SettingsKeys::telemetryEnabled, telemetryEnabledChanged)
#undef SORVANO_BOOL_SETTER

void SettingsManager::setPostProcessingEnabled(bool value) {
    postProcessingEnabled_ = value;
    PP::persistPostProcessingEnabled(value, *defaults_);
    emit postProcessingEnabledChanged(value);
    emit settingsChanged();
}

void SettingsManager::setAiFormattingEnabled(bool value) {
    aiFormattingEnabled_ = value;
    PP::persistAIFormattingEnabled(value, *defaults_);
    emit aiFormattingEnabledChanged(value);
    emit settingsChanged();
}

void SettingsManager::setStreamingEnabled(bool value) {
    streamingEnabled_ = value;
    StreamingRuntimeSettings::persistEnabled(value, *defaults_);
    emit streamingEnabledChanged(value);
    emit settingsChanged();
}

void SettingsManager::setDictationMode(DictationMode value) {
    dictationMode_ = value;
    defaults_->set(SettingsKeys::dictationMode, std::string(rawValue(value)));
    emit dictationModeChanged(value);
    emit settingsChanged();
    // The hot-key mode is derived only after the dictation mode's own announcements. setHotkeyMode
    // is skipped when the mode already matches, so no extra hotkeyModeChanged is emitted then.
    const HotkeyMode derived = hotkeyModeFor(value);
    if (hotkeyMode_ != derived) setHotkeyMode(derived);
}

void SettingsManager::setHotkeyMode(HotkeyMode value) {
    hotkeyMode_ = value;
    defaults_->set(SettingsKeys::hotkeyMode, std::string(rawValue(value)));
    emit hotkeyModeChanged(value);
    emit settingsChanged();
}

void SettingsManager::setOverlayPosition(OverlayPosition value) {
    overlayPosition_ = value;
    defaults_->set(SettingsKeys::overlayPosition, std::string(rawValue(value)));
    emit overlayPositionChanged(value);
    emit settingsChanged();
}

void SettingsManager::setSelectedModelId(const std::string& value) {
    selectedModelId_ = value;
    defaults_->set(SettingsKeys::selectedModelId, value);
    emit selectedModelIdChanged(selectedModelId_);
    emit settingsChanged();
}

void SettingsManager::setSelectedLanguage(const std::string& value) {
    selectedLanguage_ = value;
    defaults_->set(SettingsKeys::selectedLanguage, value);
    emit selectedLanguageChanged(selectedLanguage_);
    emit settingsChanged();
}

void SettingsManager::setHotkeyKeyCode(uint32_t value) {
    hotkeyKeyCode_ = value;
    // The 32-bit code widens to int64_t without loss, and the constructor accepts it back in its
    // range check.
    defaults_->set(SettingsKeys::hotkeyKeyCode, int64_t{value});
    emit hotkeyKeyCodeChanged(value);
    emit settingsChanged();
    emit hotkeyChanged(hotkeyKeyCode_, hotkeyModifiers_);
}

void SettingsManager::setHotkeyModifiers(uint64_t value) {
    hotkeyModifiers_ = value;
    // Stored as a signed 64-bit word; the flag bits never reach the top bit.
    defaults_->set(SettingsKeys::hotkeyModifiers, static_cast<int64_t>(value));
    emit hotkeyModifiersChanged(value);
    emit settingsChanged();
    emit hotkeyChanged(hotkeyKeyCode_, hotkeyModifiers_);
}

// Both members and both store entries are written before any signal, so even a listener of
// hotkeyKeyCodeChanged already sees the whole new pair. settingsChanged follows each member's
// announcement, and hotkeyChanged comes last.
void SettingsManager::setHotkey(uint32_t keyCode, uint64_t modifiers) {
    hotkeyKeyCode_ = keyCode;
    hotkeyModifiers_ = modifiers;
    defaults_->set(SettingsKeys::hotkeyKeyCode, int64_t{keyCode});
    defaults_->set(SettingsKeys::hotkeyModifiers, static_cast<int64_t>(modifiers));
    emit hotkeyKeyCodeChanged(keyCode);
    emit settingsChanged();
    emit hotkeyModifiersChanged(modifiers);
    emit settingsChanged();
    emit hotkeyChanged(keyCode, modifiers);
}

void SettingsManager::setSelectedFormattingMode(TextFormattingMode value) {
    selectedFormattingMode_ = value;
    PP::persistDefaultMode(value, *defaults_);
    emit selectedFormattingModeChanged(value);
    emit settingsChanged();
}

void SettingsManager::setSelectedFormatterModelId(const std::optional<std::string>& value) {
    selectedFormatterModelId_ = value;
    storeOptionalString(SettingsKeys::formatterModelId, selectedFormatterModelId_);
    emit selectedFormatterModelIdChanged(selectedFormatterModelId_);
    emit settingsChanged();
}

void SettingsManager::setSelectedAudioDeviceUID(const std::optional<std::string>& value) {
    selectedAudioDeviceUID_ = value;
    storeOptionalString(SettingsKeys::selectedAudioDeviceUID, selectedAudioDeviceUID_);
    emit selectedAudioDeviceUIDChanged(selectedAudioDeviceUID_);
    emit settingsChanged();
}

void SettingsManager::setVadSensitivity(double value) {
    vadSensitivity_ = value;
    defaults_->set(SettingsKeys::vadSensitivity, value);
    emit vadSensitivityChanged(value);
    emit settingsChanged();
}

void SettingsManager::setStreamingChunkSize(int64_t value) {
    streamingChunkSize_ = value;
    defaults_->set(SettingsKeys::streamingChunkSize, value);
    emit streamingChunkSizeChanged(value);
    emit settingsChanged();
}

void SettingsManager::setCorrectionAutoLearnThreshold(int64_t value) {
    // The threshold is clamped into correctionAutoLearnThresholdRange and persisted through
    // CorrectionLearningRuntimeSettings rather than under a plain key. For example, 10 is
    // announced as 10, then as 8, and 8 is persisted.
    assignClamped(correctionAutoLearnThreshold_, value, correctionAutoLearnThresholdRange,
                  &SettingsManager::correctionAutoLearnThresholdChanged,
                  [this](int64_t v) { CorrectionLearningRuntimeSettings::persistThreshold(v, *defaults_); });
}

// Each generated setter clamps with its range constant through assignClamped and stores the
// clamped value under its key.
#define SORVANO_RANGED_SETTER(Setter, member, range, key, signal)                                          \
    void SettingsManager::Setter(int64_t value) {                                                           \
        assignClamped(member, value, range, &SettingsManager::signal, [this](int64_t v) { defaults_->set(key, v); }); \
    }

SORVANO_RANGED_SETTER(setStreamingChunkDurationMs, streamingChunkDurationMs_, streamingChunkDurationRangeMs,
                      SettingsKeys::streamingChunkDurationMs, streamingChunkDurationMsChanged)
SORVANO_RANGED_SETTER(setStreamingLeftContextMs, streamingLeftContextMs_, streamingLeftContextRangeMs,
                      SettingsKeys::streamingLeftContextMs, streamingLeftContextMsChanged)
SORVANO_RANGED_SETTER(setStreamingRightLookaheadMs, streamingRightLookaheadMs_, streamingRightLookaheadRangeMs,
                      SettingsKeys::streamingRightLookaheadMs, streamingRightLookaheadMsChanged)
SORVANO_RANGED_SETTER(setStreamingMaxUpdateHz, streamingMaxUpdateHz_, streamingMaxUpdateHzRange,
                      SettingsKeys::streamingMaxUpdateHz, streamingMaxUpdateHzChanged)
SORVANO_RANGED_SETTER(setSusurraUpdateIntervalMs, susurraUpdateIntervalMs_, susurraUpdateIntervalRangeMs,
                      SettingsKeys::susurraUpdateIntervalMs, susurraUpdateIntervalMsChanged)
#undef SORVANO_RANGED_SETTER

void SettingsManager::setTelemetryEndpointURL(const std::string& value) {
    // Held and stored without any announcement and without the length limit the constructor
    // applies, so a URL over maxTelemetryEndpointURLBytes written here loads as the default at the
    // next construction.
    telemetryEndpointURL_ = value;
    defaults_->set(SettingsKeys::telemetryEndpointURL, value);
}

void SettingsManager::applyStreamingPreset(StreamingLatencyPreset preset) {
    // The preset is built with the current streaming switch, which this method leaves unchanged.
    const StreamingConfig config = StreamingConfig::preset(corePreset(preset), streamingEnabled_);
    // Seconds become milliseconds by truncation toward zero, so 0.3205 s gives 320 ms. The update
    // rate is rounded to nearest, so 19.6 gives 20. Each value goes through its clamping setter,
    // so one outside its range is announced raw, then clamped.
    setStreamingChunkDurationMs(static_cast<int64_t>(config.chunkDurationSec * 1000.0));
    setStreamingLeftContextMs(static_cast<int64_t>(config.leftContextDurationSec * 1000.0));
    setStreamingRightLookaheadMs(static_cast<int64_t>(config.rightLookaheadDurationSec * 1000.0));
    setStreamingMaxUpdateHz(static_cast<int64_t>(std::lround(config.maxUpdateHz)));
}

std::string SettingsManager::hotkeyDisplayString() const {
    return sorvano::hotkeyDisplayString(hotkeyKeyCode_, hotkeyModifiers_);
}

// Static, so it needs no instance. Like hotkeyDisplayString, it forwards to the same-named free
// function in sorvano.
std::string SettingsManager::keyCodeName(uint32_t keyCode) { return sorvano::keyCodeName(keyCode); }

}  // namespace sorvano
