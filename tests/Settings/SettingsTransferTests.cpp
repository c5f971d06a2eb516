/*
 * Tests export of SettingsManager state to JSON text and import of that text back. Each test
 * builds a fresh manager with makeSettings, changes values through its setters, and then either
 * reads exportSettings or passes a document to importSettings. It then checks the report: the
 * isDocument flag and the applied, refused and unknown lists. It also checks the manager's getters
 * and, where needed, the shared in-memory store. Counters connected to settingsChanged and
 * hotkeyChanged show how often and with what values an import announces settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Diagnostics/TelemetryUploader.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano {
namespace {

namespace K = SettingsKeys;
using json = nlohmann::json;

// The store is shared so a test can keep its own pointer and inspect what the manager wrote. The
// empty EnvironmentMap gives the manager no environment entries to read.
std::unique_ptr<SettingsManager> makeSettings(std::shared_ptr<InMemoryUserDefaults> store) {
    return std::make_unique<SettingsManager>(std::move(store), EnvironmentMap{});
}

// With nothing set, the export has 26 members. The unset audio device member is left out entirely,
// while the unset formatter model id is written as an explicit null, so the two kinds of absence
// differ in the text.
TEST(SettingsExport, DefaultsGiveTwentySixSortedMembers) {
    auto store = std::make_shared<InMemoryUserDefaults>();
    auto s = makeSettings(store);
    const std::string text = s->exportSettings();
    const json doc = json::parse(text);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.size(), 26u);
    EXPECT_TRUE(doc[K::formatterModelId].is_null());
    EXPECT_FALSE(doc.contains(K::selectedAudioDeviceUID));
    EXPECT_EQ(doc[K::hotkeyKeyCode], 0);
    EXPECT_EQ(doc[K::dictationMode], "pushToTalk");
    EXPECT_EQ(doc[K::vadSensitivity], 0.5);
    // A newline followed by two spaces before a key is what pretty-printed output looks like; a
    // one-line dump would have none.
    EXPECT_NE(text.find("\n  \"sorvano.aiFormatting.enabled\""), std::string::npos) << "pretty-printed";
    EXPECT_LT(text.find(K::aiFormattingEnabled), text.find(K::launchAtLogin)) << "members sorted";

    // Setting the device adds the 27th member. Infinity cannot be written as a JSON number, so the
    // export carries null for the sensitivity instead.
    s->setSelectedAudioDeviceUID("alsa_input.usb-mic");
    s->setVadSensitivity(std::numeric_limits<double>::infinity());
    const json withDevice = json::parse(s->exportSettings());
    EXPECT_EQ(withDevice.size(), 27u);
    EXPECT_EQ(withDevice[K::selectedAudioDeviceUID], "alsa_input.usb-mic");
    EXPECT_TRUE(withDevice[K::vadSensitivity].is_null()) << "no infinities in JSON";
}

// Twelve setters change the source, and the device member makes 27 members in its export. A fresh
// manager must apply all 27, refuse none and meet no unknown names.
TEST(SettingsImport, RoundTripRestoresEveryValueAndAnnouncesEverySetting) {
    auto source = makeSettings(std::make_shared<InMemoryUserDefaults>());
    source->setLaunchAtLogin(true);
    source->setDictationMode(DictationMode::toggle);
    source->setOverlayPosition(OverlayPosition::bottom);
    source->setSelectedModelId("whisper-small");
    source->setHotkey(kKeyCodeSpace, kModifierCommand);
    source->setSelectedFormattingMode(TextFormattingMode::code);
    source->setSelectedFormatterModelId("qwen");
    source->setVadSensitivity(0.35);
    source->setSelectedAudioDeviceUID("mic");
    source->setStreamingChunkSize(1024);
    source->setSusurraUpdateIntervalMs(1500);
    source->setTelemetryEndpointURL("https://collector.example/v1/events");
    const std::string document = source->exportSettings();

    auto store = std::make_shared<InMemoryUserDefaults>();
    auto target = makeSettings(store);
    int announcements = 0;
    QObject::connect(target.get(), &SettingsManager::settingsChanged, [&] { ++announcements; });
    const auto report = target->importSettings(document);
    ASSERT_TRUE(report.isDocument);
    EXPECT_EQ(report.applied.size(), 27u);
    EXPECT_TRUE(report.refused.empty());
    EXPECT_TRUE(report.unknown.empty());
    // Exports are sorted and pretty-printed, so comparing whole texts checks every member and the
    // layout at once.
    EXPECT_EQ(target->exportSettings(), document);
    EXPECT_EQ(store->stringValue(K::telemetryEndpointURL), "https://collector.example/v1/events");

    // The second import finds every value already equal and still emits settingsChanged 26 times.
    // 26 is not the 27 applied members, so the count is not one signal per applied member.
    announcements = 0;
    ASSERT_TRUE(target->importSettings(document).isDocument);
    EXPECT_EQ(target->exportSettings(), document);
    EXPECT_EQ(announcements, 26) << "every published member is announced again, also when equal";
}

// Each member is applied or refused on its own, and every refusal is reported by name; members that
// name no setting are reported apart, and null ones are left as they are without a word.
TEST(SettingsImport, EachMemberIsCheckedOnItsOwn) {
    // One row per member: the key to place in the document, the JSON value to give it, and a
    // predicate that tells whether the value took or the earlier value stayed.
    struct Case {
        const char* member;
        json value;
        std::function<bool(const SettingsManager&)> holds;
    };
    // Exactly maxLanguageBytes bytes is accepted; one byte more is refused and leaves the language
    // at "en".
    const std::string longest(SettingsManager::maxLanguageBytes, 'x');
    // The key code starts at 5 in each run, so a predicate expecting 5 means refused. Refused are
    // -1, 2^32, 2^32-1, 52 and 7.5, while 126 and 7.0 (as 7) are taken. Strings are never read as
    // bools or numbers, and 0 is not taken as false. Enum names must match case exactly.
    // Sensitivity must lie within its range, with 0 accepted. The int64 minimum is a valid chunk
    // size, while 2^63 is refused.
    const std::vector<Case> cases = {
        {K::streamingChunkDurationMs, 5000, [](auto& s) { return s.streamingChunkDurationMs() == 1200; }},
        {K::correctionAutoLearnThreshold, 1, [](auto& s) { return s.correctionAutoLearnThreshold() == 2; }},
        {K::hotkeyKeyCode, -1, [](auto& s) { return s.hotkeyKeyCode() == 5; }},
        {K::hotkeyKeyCode, 4294967296, [](auto& s) { return s.hotkeyKeyCode() == 5; }},
        {K::hotkeyKeyCode, 4294967295u, [](auto& s) { return s.hotkeyKeyCode() == 5; }},
        {K::hotkeyKeyCode, 99999999, [](auto& s) { return s.hotkeyKeyCode() == 5; }},
        {K::hotkeyKeyCode, 52, [](auto& s) { return s.hotkeyKeyCode() == 5; }},
        {K::hotkeyKeyCode, 126, [](auto& s) { return s.hotkeyKeyCode() == 126; }},
        {K::hotkeyKeyCode, 7.0, [](auto& s) { return s.hotkeyKeyCode() == 7; }},
        {K::hotkeyKeyCode, 7.5, [](auto& s) { return s.hotkeyKeyCode() == 5; }},
        {K::hotkeyModifiers, -1, [](auto& s) { return s.hotkeyModifiers() == kModifierShift; }},
        {K::dictationMode, "Toggle", [](auto& s) { return s.dictationMode() == DictationMode::pushToTalk; }},
        {K::dictationMode, "autoVAD", [](auto& s) { return s.dictationMode() == DictationMode::pushToTalk; }},
        {K::formattingMode, "EMAIL", [](auto& s) { return s.selectedFormattingMode() == TextFormattingMode::raw; }},
        {K::streamingEnabled, "true", [](auto& s) { return s.streamingEnabled(); }},
        {K::streamingEnabled, false, [](auto& s) { return !s.streamingEnabled(); }},
        {K::soundEffectsEnabled, 0, [](auto& s) { return s.soundEffectsEnabled(); }},
        {K::formatterModelId, nullptr, [](auto& s) { return s.selectedFormatterModelId() == "kept"; }},
        {K::formatterModelId, "other", [](auto& s) { return s.selectedFormatterModelId() == "other"; }},
        {K::vadSensitivity, 3, [](auto& s) { return s.vadSensitivity() == 0.5; }},
        {K::vadSensitivity, 1e308, [](auto& s) { return s.vadSensitivity() == 0.5; }},
        {K::vadSensitivity, -1e308, [](auto& s) { return s.vadSensitivity() == 0.5; }},
        {K::vadSensitivity, 0.9, [](auto& s) { return s.vadSensitivity() == 0.9; }},
        {K::vadSensitivity, 0, [](auto& s) { return s.vadSensitivity() == 0.0; }},
        {K::vadSensitivity, "0.2", [](auto& s) { return s.vadSensitivity() == 0.5; }},
        {K::streamingChunkSize, 9223372036854775808u, [](auto& s) { return s.streamingChunkSize() == 512; }},
        {K::streamingChunkSize, -9223372036854775807LL - 1,
         [](auto& s) { return s.streamingChunkSize() == std::numeric_limits<int64_t>::min(); }},
        {K::selectedModelId, 12, [](auto& s) { return s.selectedModelId() == "parakeet-tdt-0.6b"; }},
        {K::selectedLanguage, longest + "x", [](auto& s) { return s.selectedLanguage() == "en"; }},
        {K::selectedLanguage, longest, [&](auto& s) { return s.selectedLanguage() == longest; }},
        {K::selectedAudioDeviceUID, std::string(SettingsManager::maxAudioDeviceUIDBytes + 1, 'm'),
         [](auto& s) { return !s.selectedAudioDeviceUID(); }},
        {K::telemetryEndpointURL, std::string(SettingsManager::maxTelemetryEndpointURLBytes + 1, 'u'),
         [](auto& s) { return s.telemetryEndpointURL() == kDefaultTelemetryEndpointURL; }},
        {"sorvano.unknown", false, [](auto& s) { return s.soundEffectsEnabled(); }},
    };
    // A fresh manager per case keeps one case's applied or refused value from deciding the next
    // case's predicate.
    for (const auto& c : cases) {
        auto s = makeSettings(std::make_shared<InMemoryUserDefaults>());
        // Non-default starting values let a predicate tell "refused and kept" apart from "reset to
        // default", and show that a null member leaves the formatter id untouched.
        s->setHotkey(5, kModifierShift);
        s->setSelectedFormatterModelId("kept");
        // A wrong member between two good ones: both neighbours still apply.
        const json doc = {{K::launchAtLogin, true}, {c.member, c.value}, {K::telemetryEnabled, false}};
        const auto report = s->importSettings(doc.dump());
        EXPECT_TRUE(report.isDocument);
        // Long string values are cut to 40 characters in the message so a failure stays readable.
        EXPECT_TRUE(c.holds(*s)) << c.member << " = " << c.value.dump().substr(0, 40);
        // Counts the items in a report list that name this case's member. Some lists hold plain
        // names, while refused holds (name, reason) pairs; if constexpr picks the comparison to
        // match the item type.
        auto named = [&](const auto& list) {
            return std::count_if(list.begin(), list.end(), [&](const auto& item) {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>)
                    return item == c.member;
                else
                    return item.first == c.member;
            });
        };
        // Only the made-up key is expected in the unknown list, and exactly once.
        const bool unknown = std::string(c.member) == "sorvano.unknown";
        EXPECT_EQ(named(report.unknown), unknown ? 1 : 0) << c.member;
        // A non-null member lands in exactly one of the three lists. A null member lands in none
        // and is skipped silently.
        EXPECT_EQ(named(report.applied) + named(report.refused) + named(report.unknown), c.value.is_null() ? 0 : 1)
            << c.member << ": applied, refused or unknown, once";
        // No refusal may come without a reason, since the report is what the user is shown.
        for (const auto& [key, why] : report.refused) EXPECT_FALSE(why.empty()) << key;
        // launchAtLogin sits before the tested member and telemetryEnabled after it. Both must
        // still apply, whatever happened to the member between them.
        EXPECT_TRUE(s->launchAtLogin()) << c.member;
        EXPECT_FALSE(s->telemetryEnabled()) << c.member;
    }
}

// An array, a null, truncated text, empty text and a bare string are not documents. "{}" is a
// document but carries nothing. In every case nothing is applied, nothing is announced and the
// store stays empty.
TEST(SettingsImport, DocumentsThatAreNotObjectsChangeNothing) {
    for (const std::string document : {"[1, 2]", "null", "{\"sorvano.telemetryEnabled\": fal", "", "\"text\"", "{}"}) {
        auto store = std::make_shared<InMemoryUserDefaults>();
        auto s = makeSettings(store);
        int announcements = 0;
        QObject::connect(s.get(), &SettingsManager::settingsChanged, [&] { ++announcements; });
        const auto report = s->importSettings(document);
        EXPECT_EQ(report.isDocument, document == "{}") << document;
        EXPECT_TRUE(report.applied.empty()) << document;
        EXPECT_EQ(announcements, 0) << document;
        EXPECT_TRUE(store->snapshot().empty()) << document;
    }
}

// The key code and the modifiers arrive as two members, but hotkeyChanged fires once with both new
// values, never with a half-updated pair. Dictation mode and hot-key mode are separate settings,
// so one document may set them to different modes.
TEST(SettingsImport, HotkeyPairIsAppliedAsOnePairAndModesMayDisagree) {
    auto s = makeSettings(std::make_shared<InMemoryUserDefaults>());
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    QObject::connect(s.get(), &SettingsManager::hotkeyChanged, [&](uint32_t k, uint64_t m) { pairs.emplace_back(k, m); });
    const json doc = {{K::hotkeyKeyCode, 49}, {K::hotkeyModifiers, 0x100000}, {K::dictationMode, "toggle"},
                      {K::hotkeyMode, "pushToTalk"}};
    s->importSettings(doc.dump());
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint64_t>>{{49, 0x100000}}));
    EXPECT_EQ(s->dictationMode(), DictationMode::toggle);
    EXPECT_EQ(s->hotkeyMode(), HotkeyMode::pushToTalk) << "the later hot-key mode member wins";
}

}  // namespace
}  // namespace sorvano
