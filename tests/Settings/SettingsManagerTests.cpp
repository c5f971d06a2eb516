/*
 * Exercises SettingsManager over an in-memory store and an environment map that are both filled
 * before the manager is built. Construction reads every setting from an environment override
 * first, then the store, then a default, and writes nothing back. Each setter writes the store and
 * emits its own changed signal, often together with settingsChanged. Ranged integers are clamped,
 * at load without touching the file and at assignment before storing. The dictation mode drives
 * the hot-key mode, and the hot-key pair is announced as one signal besides its members.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Files.hpp"
#include "TestSupport.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano {
namespace {

using test::TempDir;
namespace K = SettingsKeys;

// The store is held by shared pointer so the test can still inspect what the manager wrote. make()
// must come after the store and environment are seeded, because the manager reads both only when
// it is constructed.
struct Fixture {
    std::shared_ptr<InMemoryUserDefaults> store = std::make_shared<InMemoryUserDefaults>();
    EnvironmentMap environment;
    std::unique_ptr<SettingsManager> make() { return std::make_unique<SettingsManager>(store, environment); }
};

// With nothing stored, hot-key code 0 and modifiers 0 display as "Shift + Caps Lock".
TEST(SettingsManager, EmptyStoreAndEnvironmentGiveEveryDefault) {
    Fixture f;
    auto s = f.make();
    EXPECT_FALSE(s->launchAtLogin());
    EXPECT_TRUE(s->soundEffectsEnabled());
    EXPECT_EQ(s->dictationMode(), DictationMode::pushToTalk);
    EXPECT_EQ(s->overlayPosition(), OverlayPosition::top);
    EXPECT_EQ(s->selectedModelId(), "parakeet-tdt-0.6b");
    EXPECT_EQ(s->selectedLanguage(), "en");
    EXPECT_EQ(s->hotkeyKeyCode(), 0u);
    EXPECT_EQ(s->hotkeyModifiers(), 0u);
    EXPECT_EQ(s->hotkeyDisplayString(), "Shift + Caps Lock");
    EXPECT_EQ(s->hotkeyMode(), HotkeyMode::pushToTalk);
    EXPECT_TRUE(s->postProcessingEnabled());
    EXPECT_FALSE(s->aiFormattingEnabled());
    EXPECT_EQ(s->selectedFormattingMode(), TextFormattingMode::raw);
    EXPECT_EQ(s->selectedFormatterModelId(), std::nullopt);
    EXPECT_TRUE(s->voiceCommandsEnabled());
    EXPECT_EQ(s->correctionAutoLearnThreshold(), 3);
    EXPECT_TRUE(s->streamingEnabled());
    EXPECT_DOUBLE_EQ(s->vadSensitivity(), 0.5);
    EXPECT_EQ(s->selectedAudioDeviceUID(), std::nullopt);
    EXPECT_EQ(s->streamingChunkSize(), 512);
    EXPECT_EQ(s->streamingChunkDurationMs(), 320);
    EXPECT_EQ(s->streamingLeftContextMs(), 2000);
    EXPECT_EQ(s->streamingRightLookaheadMs(), 0);
    EXPECT_EQ(s->streamingMaxUpdateHz(), 20);
    EXPECT_EQ(s->susurraUpdateIntervalMs(), 800);
    EXPECT_FALSE(s->debugLoggingEnabled());
    EXPECT_TRUE(s->telemetryEnabled());
    EXPECT_EQ(s->telemetryEndpointURL(), "");
    // An empty snapshot shows that defaults are returned without being saved.
    EXPECT_TRUE(f.store->snapshot().empty()) << "construction must write nothing";
}

// Stored text is converted to the getter's type, so "0.25" becomes a double. An enumeration text
// that matches no raw value, like "Bottom", falls back to the first case rather than failing. The
// chunk size has no range, so -7 loads unchanged.
TEST(SettingsManager, StoredValuesLoadAndUnknownEnumerationTextsFallBackToTheFirstCase) {
    Fixture f;
    f.store->set(K::launchAtLogin, std::string("true"));  // as text, the way the file reads back
    f.store->set(K::soundEffectsEnabled, false);
    f.store->set(K::dictationMode, std::string("autoVAD"));
    f.store->set(K::overlayPosition, std::string("Bottom"));  // not a raw value
    f.store->set(K::hotkeyMode, std::string("toggle"));
    f.store->set(K::vadSensitivity, std::string("0.25"));
    f.store->set(K::streamingChunkSize, int64_t{-7});
    f.store->set(K::formatterModelId, std::string("qwen"));
    auto s = f.make();
    EXPECT_TRUE(s->launchAtLogin());
    EXPECT_FALSE(s->soundEffectsEnabled());
    EXPECT_EQ(s->dictationMode(), DictationMode::autoVAD);
    EXPECT_EQ(s->overlayPosition(), OverlayPosition::top);
    // autoVAD would make setDictationMode store pushToTalk, yet the stored toggle is what is
    // returned.
    EXPECT_EQ(s->hotkeyMode(), HotkeyMode::toggle) << "the hot-key mode is read, not derived, at start";
    EXPECT_DOUBLE_EQ(s->vadSensitivity(), 0.25);
    EXPECT_EQ(s->streamingChunkSize(), -7);
    EXPECT_EQ(s->selectedFormatterModelId(), "qwen");
}

// Each case seeds one stored value, sets one variable and checks one getter. Unparseable variables
// fall back to the store: "4.5" gives the stored 7, and "" gives the stored 0 clamped to 2.
// "EMAIL" is accepted from the environment, but the stored "Email" is not a raw value, so
// "unknown" ends at the first case, raw.
TEST(SettingsManager, EnvironmentOverridesWinOverTheStore) {
    struct Case {
        std::string variable;
        std::string value;
        std::function<void(InMemoryUserDefaults&)> stored;
        std::function<bool(const SettingsManager&)> expected;
    };
    const std::vector<Case> cases = {
        {"SORVANO_STREAMING_ENABLED", " YES\n", [](auto& d) { d.set(K::streamingEnabled, false); },
         [](const SettingsManager& s) { return s.streamingEnabled(); }},
        {"SORVANO_STREAMING_ENABLED", "OFF", [](auto& d) { d.set(K::streamingEnabled, true); },
         [](const SettingsManager& s) { return !s.streamingEnabled(); }},
        {"SORVANO_STREAMING_ENABLED", "2", [](auto&) {}, [](const SettingsManager& s) { return s.streamingEnabled(); }},
        {"SORVANO_CORRECTION_AUTO_LEARN_THRESHOLD", "+6", [](auto& d) { d.set(K::correctionAutoLearnThreshold, int64_t{4}); },
         [](const SettingsManager& s) { return s.correctionAutoLearnThreshold() == 6; }},
        {"SORVANO_CORRECTION_AUTO_LEARN_THRESHOLD", "4.5", [](auto& d) { d.set(K::correctionAutoLearnThreshold, int64_t{7}); },
         [](const SettingsManager& s) { return s.correctionAutoLearnThreshold() == 7; }},
        {"SORVANO_CORRECTION_AUTO_LEARN_THRESHOLD", "", [](auto& d) { d.set(K::correctionAutoLearnThreshold, int64_t{0}); },
         [](const SettingsManager& s) { return s.correctionAutoLearnThreshold() == 2; }},
        {"SORVANO_FORMATTING_MODE", "EMAIL", [](auto& d) { d.set(K::formattingMode, std::string("clean")); },
         [](const SettingsManager& s) { return s.selectedFormattingMode() == TextFormattingMode::email; }},
        {"SORVANO_FORMATTING_MODE", "unknown", [](auto& d) { d.set(K::formattingMode, std::string("Email")); },
         [](const SettingsManager& s) { return s.selectedFormattingMode() == TextFormattingMode::raw; }},
        {"SORVANO_POST_PROCESSING_ENABLED", "0", [](auto&) {},
         [](const SettingsManager& s) { return !s.postProcessingEnabled(); }},
        {"SORVANO_AI_FORMATTING_ENABLED", "on", [](auto& d) { d.set(K::aiFormattingEnabled, false); },
         [](const SettingsManager& s) { return s.aiFormattingEnabled(); }},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.stored(*f.store);
        const auto before = f.store->snapshot();
        f.environment[c.variable] = c.value;
        auto s = f.make();
        EXPECT_TRUE(c.expected(*s)) << c.variable << "=\"" << c.value << "\"";
        // Comparing whole snapshots proves that an override never writes its value into the store.
        EXPECT_EQ(f.store->snapshot(), before) << "an override is not written back";
    }
}

// The override only hides the stored value. An assignment still writes through to the store, first
// true (unchanged) and then false.
TEST(SettingsManager, StreamingOverrideIsStoredOnlyWhenAssigned) {
    Fixture f;
    f.store->set(K::streamingEnabled, true);
    f.environment["SORVANO_STREAMING_ENABLED"] = "0";
    auto s = f.make();
    EXPECT_FALSE(s->streamingEnabled());
    EXPECT_EQ(f.store->boolValue(K::streamingEnabled), true);
    s->setStreamingEnabled(true);
    EXPECT_EQ(f.store->boolValue(K::streamingEnabled), true);
    s->setStreamingEnabled(false);
    EXPECT_EQ(f.store->boolValue(K::streamingEnabled), false);
}

// The out-of-range values are written through the real file-backed store. The manager must then
// report them clamped: 50→120, 9000→6000, 5000→30, 100→400, 0→2. The unchanged file shows that
// clamping happens only on the read side.
TEST(SettingsManager, RangedValuesAreClampedAtLoadButTheFileStaysByteForByte) {
    TempDir dir;
    const auto path = dir / "Sorvano.conf";
    {
        QSettingsUserDefaults store(path);
        store.set(K::streamingChunkDurationMs, int64_t{50});
        store.set(K::streamingLeftContextMs, int64_t{9000});
        store.set(K::streamingMaxUpdateHz, int64_t{5000});
        store.set(K::susurraUpdateIntervalMs, int64_t{100});
        store.set(K::correctionAutoLearnThreshold, int64_t{0});
    }
    const auto before = readWholeFile(path);
    ASSERT_TRUE(before);
    {
        // The manager and its store live in their own scope, so anything they might write on
        // destruction is in the file before it is compared.
        SettingsManager s(std::make_shared<QSettingsUserDefaults>(path), {});
        EXPECT_EQ(s.streamingChunkDurationMs(), 120);
        EXPECT_EQ(s.streamingLeftContextMs(), 6000);
        EXPECT_EQ(s.streamingMaxUpdateHz(), 30);
        EXPECT_EQ(s.susurraUpdateIntervalMs(), 400);
        EXPECT_EQ(s.correctionAutoLearnThreshold(), 2) << "a stored 0 clamps to 2, not the default 3";
    }
    EXPECT_EQ(readWholeFile(path), before);
}

// For 3000 the setter first emits the raw value while nothing is stored yet. It then clamps to
// 2000, stores it and emits again, so listeners see both numbers in that order.
TEST(SettingsManager, OutOfRangeAssignmentIsAnnouncedRawThenClampedAndOnlyTheClampedValueStored) {
    Fixture f;
    auto s = f.make();
    std::vector<int64_t> announced;
    std::vector<std::optional<int64_t>> storedAtAnnouncement;
    QObject::connect(s.get(), &SettingsManager::susurraUpdateIntervalMsChanged, [&](int64_t value) {
        announced.push_back(value);
        storedAtAnnouncement.push_back(f.store->integerValue(K::susurraUpdateIntervalMs));
    });
    s->setSusurraUpdateIntervalMs(3000);
    EXPECT_EQ(announced, (std::vector<int64_t>{3000, 2000}));
    EXPECT_EQ(storedAtAnnouncement, (std::vector<std::optional<int64_t>>{std::nullopt, 2000}));
    EXPECT_EQ(s->susurraUpdateIntervalMs(), 2000);

    announced.clear();
    // There is no equality check: assigning the value already held still stores and emits, though
    // only once because it is in range.
    s->setSusurraUpdateIntervalMs(2000);
    EXPECT_EQ(announced, std::vector<int64_t>{2000}) << "an equal value is announced once more";

    // Each setter is driven past one bound through member pointers: chunk duration caps at 1200,
    // left context floors at 0, right lookahead caps at 600, the update rate floors at 6, and the
    // threshold caps at 8. Getter and store must agree on the clamped number.
    struct Case {
        void (SettingsManager::*set)(int64_t);
        int64_t (SettingsManager::*get)() const;
        const char* key;
        int64_t assigned;
        int64_t expected;
    };
    const Case cases[] = {
        {&SettingsManager::setStreamingChunkDurationMs, &SettingsManager::streamingChunkDurationMs,
         K::streamingChunkDurationMs, 5000, 1200},
        {&SettingsManager::setStreamingLeftContextMs, &SettingsManager::streamingLeftContextMs,
         K::streamingLeftContextMs, -1, 0},
        {&SettingsManager::setStreamingRightLookaheadMs, &SettingsManager::streamingRightLookaheadMs,
         K::streamingRightLookaheadMs, 601, 600},
        {&SettingsManager::setStreamingMaxUpdateHz, &SettingsManager::streamingMaxUpdateHz, K::streamingMaxUpdateHz,
         5, 6},
        {&SettingsManager::setCorrectionAutoLearnThreshold, &SettingsManager::correctionAutoLearnThreshold,
         K::correctionAutoLearnThreshold, 12, 8},
    };
    for (const auto& c : cases) {
        ((*s).*c.set)(c.assigned);
        EXPECT_EQ(((*s).*c.get)(), c.expected) << c.key;
        EXPECT_EQ(f.store->integerValue(c.key), c.expected) << c.key;
    }
}

// Sensitivity and chunk size have no range, so 2.5, -3 and 0 are stored as given.
TEST(SettingsManager, UnrangedNumbersAreStoredAsGiven) {
    Fixture f;
    auto s = f.make();
    s->setVadSensitivity(2.5);
    s->setStreamingChunkSize(-3);
    EXPECT_EQ(f.store->doubleValue(K::vadSensitivity), 2.5);
    EXPECT_EQ(f.store->integerValue(K::streamingChunkSize), -3);
    s->setVadSensitivity(0);
    EXPECT_EQ(f.store->doubleValue(K::vadSensitivity), 0.0);
}

// Setting a dictation mode stores its raw text and then derives the hot-key mode: toggle gives
// toggle, and autoVAD gives pushToTalk, each stored as text.
TEST(SettingsManager, DictationModeDerivesTheHotkeyMode) {
    Fixture f;
    f.store->set(K::dictationMode, std::string("autoVAD"));
    auto s = f.make();
    std::vector<HotkeyMode> hotkeyModes;
    QObject::connect(s.get(), &SettingsManager::hotkeyModeChanged, [&](HotkeyMode m) { hotkeyModes.push_back(m); });

    s->setDictationMode(DictationMode::toggle);
    EXPECT_EQ(f.store->stringValue(K::dictationMode), "toggle");
    EXPECT_EQ(s->hotkeyMode(), HotkeyMode::toggle);
    EXPECT_EQ(f.store->stringValue(K::hotkeyMode), "toggle");

    s->setDictationMode(DictationMode::autoVAD);
    EXPECT_EQ(s->hotkeyMode(), HotkeyMode::pushToTalk);
    EXPECT_EQ(f.store->stringValue(K::hotkeyMode), "pushToTalk");

    s->setDictationMode(DictationMode::autoVAD);  // already agreeing: nothing further
    // Two entries, not three: the hot-key mode signal fires only when the derived mode differs
    // from the current one.
    EXPECT_EQ(hotkeyModes, (std::vector<HotkeyMode>{HotkeyMode::toggle, HotkeyMode::pushToTalk}));
}

// Each preset stores the four streaming timing values. The right lookahead of 300 set beforehand
// is reset to 0 by every preset, while the streaming switch that was turned off stays off in
// memory and in the store.
TEST(SettingsManager, StreamingPresetsSetTheFourValuesAndLeaveTheSwitch) {
    struct Case {
        StreamingLatencyPreset preset;
        int64_t chunk, left, right, hz;
    };
    const Case cases[] = {
        {StreamingLatencyPreset::lowLatency, 200, 1200, 0, 24},
        {StreamingLatencyPreset::balanced, 320, 2000, 0, 20},
        {StreamingLatencyPreset::accuracy, 480, 3200, 0, 12},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto s = f.make();
        s->setStreamingEnabled(false);
        s->setStreamingRightLookaheadMs(300);
        s->applyStreamingPreset(c.preset);
        EXPECT_FALSE(s->streamingEnabled());
        EXPECT_EQ(f.store->boolValue(K::streamingEnabled), false);
        EXPECT_EQ(f.store->integerValue(K::streamingChunkDurationMs), c.chunk) << displayName(c.preset);
        EXPECT_EQ(f.store->integerValue(K::streamingLeftContextMs), c.left) << displayName(c.preset);
        EXPECT_EQ(f.store->integerValue(K::streamingRightLookaheadMs), c.right) << displayName(c.preset);
        EXPECT_EQ(f.store->integerValue(K::streamingMaxUpdateHz), c.hz) << displayName(c.preset);
    }
}

// Assigning nullopt removes the key instead of storing an empty string. The formatter model signal
// carries the nullopt once.
TEST(SettingsManager, OptionalStringsRemoveTheirKeyWhenNone) {
    Fixture f;
    f.store->set(K::formatterModelId, std::string("qwen"));
    f.store->set(K::selectedAudioDeviceUID, std::string("alsa_input.usb"));
    auto s = f.make();
    std::vector<std::optional<std::string>> announced;
    QObject::connect(s.get(), &SettingsManager::selectedFormatterModelIdChanged,
                     [&](const std::optional<std::string>& v) { announced.push_back(v); });
    s->setSelectedFormatterModelId(std::nullopt);
    s->setSelectedAudioDeviceUID(std::nullopt);
    EXPECT_FALSE(f.store->contains(K::formatterModelId));
    EXPECT_FALSE(f.store->contains(K::selectedAudioDeviceUID));
    EXPECT_EQ(announced, std::vector<std::optional<std::string>>{std::nullopt});
}

// setHotkey writes both members and emits each member signal once (two in all), plus one
// hotkeyChanged carrying the final pair 49 and 0x180000. A listener never sees a half-updated
// pair.
TEST(SettingsManager, SetHotkeyAnnouncesOnePairWithTheFinalValues) {
    Fixture f;
    auto s = f.make();
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    QObject::connect(s.get(), &SettingsManager::hotkeyChanged,
                     [&](uint32_t k, uint64_t m) { pairs.emplace_back(k, m); });
    int memberSignals = 0;
    QObject::connect(s.get(), &SettingsManager::hotkeyKeyCodeChanged, [&](uint32_t) { ++memberSignals; });
    QObject::connect(s.get(), &SettingsManager::hotkeyModifiersChanged, [&](uint64_t) { ++memberSignals; });

    s->setHotkey(kKeyCodeSpace, kModifierCommand | kModifierOption);
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint64_t>>{{49, 0x180000}}));
    EXPECT_EQ(memberSignals, 2);
    EXPECT_EQ(f.store->integerValue(K::hotkeyKeyCode), 49);
    EXPECT_EQ(f.store->integerValue(K::hotkeyModifiers), 0x180000);
    EXPECT_EQ(s->hotkeyDisplayString(), "Alt + Super + Space");

    pairs.clear();
    // A lone modifier change also emits the pair, combining the new mask 0x40000 with the
    // unchanged key code 49.
    s->setHotkeyModifiers(kModifierControl);
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint64_t>>{{49, 0x40000}})) << "a single member announces the pair";
}

// The key code must fit in uint32_t and be non-negative, and the modifiers must be non-negative.
// If either part fails, both load as the default 0/0 pair. Texts are parsed the same way, and
// 4294967295 is the largest code kept.
TEST(SettingsManager, StoredHotkeyOutsideTheFormatLoadsAsTheDefaultPair) {
    struct Case {
        DefaultsValue keyCode;
        DefaultsValue modifiers;
        uint32_t expectedKey;
        uint64_t expectedModifiers;
    };
    const Case cases[] = {
        {int64_t{4294967296}, int64_t{0x100000}, 0, 0},
        {int64_t{-1}, int64_t{0x100000}, 0, 0},
        {int64_t{12}, int64_t{-5}, 0, 0},
        {std::string("4294967296"), std::string("1048576"), 0, 0},
        {int64_t{4294967295}, int64_t{0x100000}, 4294967295u, 0x100000},
        {std::string("12"), std::string("1048576"), 12, 0x100000},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.store->set(K::hotkeyKeyCode, c.keyCode);
        f.store->set(K::hotkeyModifiers, c.modifiers);
        auto s = f.make();
        EXPECT_EQ(s->hotkeyKeyCode(), c.expectedKey);
        EXPECT_EQ(s->hotkeyModifiers(), c.expectedModifiers);
    }
}

// false equals the default, yet it is stored and emits both launchAtLoginChanged and
// settingsChanged once. The endpoint setter stores its text without emitting settingsChanged.
TEST(SettingsManager, EveryAssignmentIsStoredAndAnnouncedAlsoWhenEqual) {
    Fixture f;
    auto s = f.make();
    int launch = 0, any = 0;
    QObject::connect(s.get(), &SettingsManager::launchAtLoginChanged, [&](bool) { ++launch; });
    QObject::connect(s.get(), &SettingsManager::settingsChanged, [&] { ++any; });
    s->setLaunchAtLogin(false);
    EXPECT_EQ(launch, 1);
    EXPECT_EQ(any, 1);
    EXPECT_EQ(f.store->boolValue(K::launchAtLogin), false);
    s->setTelemetryEndpointURL("https://collector.example/v1/events");
    EXPECT_EQ(any, 1) << "the endpoint is not published";
    EXPECT_EQ(f.store->stringValue(K::telemetryEndpointURL), "https://collector.example/v1/events");
    s->setSelectedFormattingMode(TextFormattingMode::bullets);
    EXPECT_EQ(f.store->stringValue(K::formattingMode), "bullets");
}

}  // namespace
}  // namespace sorvano
