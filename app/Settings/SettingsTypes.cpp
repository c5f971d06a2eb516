/*
 * Maps each settings enumeration to and from the raw text stored in the defaults and in settings
 * documents, gives each case its label, lists the cases in a fixed order, and bridges dictation
 * mode to hot-key mode and latency preset to the streaming configuration preset. Parsing goes
 * through the case lists: fromRaw compares the text with each listed case's rawValue, so a case
 * left out of a list can never be parsed from it. The static lists are built on first use and live
 * for the whole run, so callers may keep the references they return.
 */
#include "app/Settings/SettingsTypes.hpp"

namespace sorvano {
namespace {

template <typename E, size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view raw) {
    // The first listed case whose raw value matches wins; the match is exact and case-sensitive,
    // so "Toggle" gives no value.
    for (E value : all)
        if (rawValue(value) == raw) return value;
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(DictationMode mode) {
    switch (mode) {
        case DictationMode::pushToTalk: return "pushToTalk";
        case DictationMode::toggle: return "toggle";
        case DictationMode::autoVAD: return "autoVAD";
    }
    // Reached only for a value outside the declared enumerators, for instance one made by a cast;
    // it falls back to the push-to-talk text.
    return "pushToTalk";
}

// Any value other than toggle, including an out-of-range one, is written as "pushToTalk".
std::string_view rawValue(HotkeyMode mode) { return mode == HotkeyMode::toggle ? "toggle" : "pushToTalk"; }

std::string_view rawValue(OverlayPosition position) { return position == OverlayPosition::bottom ? "bottom" : "top"; }

std::string_view rawValue(StreamingLatencyPreset preset) {
    switch (preset) {
        case StreamingLatencyPreset::lowLatency: return "lowLatency";
        case StreamingLatencyPreset::balanced: return "balanced";
        case StreamingLatencyPreset::accuracy: return "accuracy";
    }
    // The same fallback for presets: an undeclared value reads as balanced.
    return "balanced";
}

std::string_view displayName(DictationMode mode) {
    switch (mode) {
        case DictationMode::pushToTalk: return "Push to Talk";
        case DictationMode::toggle: return "Toggle";
        case DictationMode::autoVAD: return "Auto (VAD)";
    }
    // An undeclared dictation mode takes the push-to-talk label, matching rawValue's fallback.
    return "Push to Talk";
}

std::string_view displayName(OverlayPosition position) { return position == OverlayPosition::bottom ? "Bottom" : "Top"; }

std::string_view displayName(StreamingLatencyPreset preset) {
    switch (preset) {
        case StreamingLatencyPreset::lowLatency: return "Low Latency";
        case StreamingLatencyPreset::balanced: return "Balanced";
        case StreamingLatencyPreset::accuracy: return "Accuracy";
    }
    // An undeclared preset takes the Balanced label, matching rawValue's fallback.
    return "Balanced";
}

const std::array<DictationMode, 3>& allDictationModes() {
    // Function-local statics are initialized once, on first call and safely across threads, and
    // returned by reference.
    static const std::array<DictationMode, 3> all{DictationMode::pushToTalk, DictationMode::toggle,
                                                  DictationMode::autoVAD};
    return all;
}

const std::array<DictationMode, 2>& offeredDictationModes() {
    // autoVAD is left out, so anything checked against this list, such as a settings import,
    // refuses it.
    static const std::array<DictationMode, 2> offered{DictationMode::pushToTalk, DictationMode::toggle};
    return offered;
}

const std::array<HotkeyMode, 2>& allHotkeyModes() {
    static const std::array<HotkeyMode, 2> all{HotkeyMode::pushToTalk, HotkeyMode::toggle};
    return all;
}

const std::array<OverlayPosition, 2>& allOverlayPositions() {
    static const std::array<OverlayPosition, 2> all{OverlayPosition::top, OverlayPosition::bottom};
    return all;
}

const std::array<StreamingLatencyPreset, 3>& allStreamingLatencyPresets() {
    static const std::array<StreamingLatencyPreset, 3> all{
        StreamingLatencyPreset::lowLatency, StreamingLatencyPreset::balanced, StreamingLatencyPreset::accuracy};
    return all;
}

// Searches allDictationModes, so "autoVAD" parses here; narrowing to the offered modes is left to
// the caller.
std::optional<DictationMode> dictationModeFromRawValue(std::string_view raw) { return fromRaw(allDictationModes(), raw); }
std::optional<HotkeyMode> hotkeyModeFromRawValue(std::string_view raw) { return fromRaw(allHotkeyModes(), raw); }
std::optional<OverlayPosition> overlayPositionFromRawValue(std::string_view raw) {
    return fromRaw(allOverlayPositions(), raw);
}

HotkeyMode hotkeyModeFor(DictationMode mode) {
    // autoVAD has no hot-key mode of its own and maps to push-to-talk, as pushToTalk does.
    return mode == DictationMode::toggle ? HotkeyMode::toggle : HotkeyMode::pushToTalk;
}

StreamingConfig::Preset corePreset(StreamingLatencyPreset preset) {
    switch (preset) {
        case StreamingLatencyPreset::lowLatency: return StreamingConfig::Preset::lowLatency;
        case StreamingLatencyPreset::balanced: return StreamingConfig::Preset::balanced;
        case StreamingLatencyPreset::accuracy: return StreamingConfig::Preset::accuracy;
    }
    // Reached only for an undeclared preset value; it falls back to balanced, as rawValue does.
    return StreamingConfig::Preset::balanced;
}

}  // namespace sorvano
