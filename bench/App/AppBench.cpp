// The settings file and the transcription history at the sizes users reach. Targets:
//   history load of 6000 entries < 30 ms; save of 5000 (encode and atomic write) < 30 ms;
//   search over 5000 < 5 ms; settings manager from a full settings file < 5 ms;
//   one setting stored while 800 correction records share the file < 50 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "TestSupport.hpp"
#include "app/History/HistoryFile.hpp"
#include "app/History/TranscriptionHistoryStore.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace {

using namespace sorvano;

// Builds entries 60 s apart, newest first, cycling the four sentences with a " #i" suffix that
// keeps every text unique. For example, entry 5 uses the second sentence and a timestamp of
// 1,765,000,000 − 300.
std::vector<TranscriptionEntry> entries(int count) {
    const std::vector<std::string> sentences = {
        "Let's move the weekly sync to Thursday afternoon and invite the design team.",
        "The build passes on my machine, but the integration tests time out on the server.",
        "Remind me to send the invoice to Müller & Söhne before the end of the month.",
        "Could you review the pull request when you have a minute? It touches the parser."};
    std::vector<TranscriptionEntry> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back(TranscriptionEntry::make(makeUUID(), 1'765'000'000.0 - i * 60.0,
                                               sentences[static_cast<size_t>(i) % sentences.size()] + " #" +
                                                   std::to_string(i),
                                               2.5, std::string("org.mozilla.firefox"), std::string("Firefox"),
                                               TextFormattingMode::clean));
    return out;
}

// The file is written once, outside the timing; each round constructs a fresh store from it, so
// the figure covers loading and decoding 6,000 entries.
void HistoryLoad6000(benchmark::State& state) {
    test::TempDir dir;
    writeFileAtomically(dir / "history.json", encodeHistoryFile(entries(6000)));
    for (auto _ : state) {
        TranscriptionHistoryStore store(dir.path());
        benchmark::DoNotOptimize(store.entries().size());
    }
}
BENCHMARK(HistoryLoad6000)->Unit(benchmark::kMillisecond);

// Each round encodes the same list and atomically replaces the same file, so encoding and writing
// are measured together.
void HistorySave5000(benchmark::State& state) {
    test::TempDir dir;
    const auto list = entries(5000);
    for (auto _ : state) writeFileAtomically(dir / "history.json", encodeHistoryFile(list));
}
BENCHMARK(HistorySave5000)->Unit(benchmark::kMillisecond);

// The store is built once and only the search is timed; "invoice" occurs in one of the four
// sentences, so in 1,250 of the 5,000 texts.
void HistorySearch5000(benchmark::State& state) {
    test::TempDir dir;
    writeFileAtomically(dir / "history.json", encodeHistoryFile(entries(5000)));
    TranscriptionHistoryStore store(dir.path());
    for (auto _ : state) benchmark::DoNotOptimize(store.search("invoice").size());
}
BENCHMARK(HistorySearch5000)->Unit(benchmark::kMillisecond);

// Round-trips the manager's own export through import, then sets two string values, filling the
// file that the settings benchmarks start from.
void fillSettings(const std::filesystem::path& file) {
    auto store = std::make_shared<QSettingsUserDefaults>(file);
    SettingsManager settings(store, {});
    settings.importSettings(settings.exportSettings());
    settings.setSelectedFormatterModelId("qwen2.5-1.5b");
    settings.setSelectedAudioDeviceUID("alsa_input.usb-0d8c_USB_Sound_Device-00.mono-fallback");
}

void SettingsManagerFromFullFile(benchmark::State& state) {
    test::TempDir dir;
    fillSettings(dir / "Sorvano.conf");
    // The settings library keeps files it has read for the rest of the process, so every round reads
    // a copy of its own, as a freshly started program does.
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The copy is made with timing paused. Its name carries the round number, so copy_file
        // never meets an existing target, which would throw with the default options.
        const auto copy = dir / ("Sorvano-" + std::to_string(round++) + ".conf");
        std::filesystem::copy_file(dir / "Sorvano.conf", copy);
        state.ResumeTiming();
        SettingsManager settings(std::make_shared<QSettingsUserDefaults>(copy), {});
        benchmark::DoNotOptimize(settings.hotkeyKeyCode());
    }
}
BENCHMARK(SettingsManagerFromFullFile)->Unit(benchmark::kMillisecond);

// Stores 800 records under one key first; each timed round then flips a boolean, so every set
// writes a changed value beside the large one.
void SettingStoredBesideCorrectionRecords(benchmark::State& state) {
    test::TempDir dir;
    fillSettings(dir / "Sorvano.conf");
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < 800; ++i)
        records.push_back({{"id", makeUUID()},
                           {"originalText", "we should meat at the cafe tomorrow morning " + std::to_string(i)},
                           {"correctedText", "we should meet at the café tomorrow morning " + std::to_string(i)},
                           {"appBundleIdentifier", "org.gnome.TextEditor"},
                           {"timestamp", 786000000.0 + i},
                           {"pairs", {{{"original", "meat"}, {"corrected", "meet"}}}}});
    QSettingsUserDefaults store(dir / "Sorvano.conf");
    // The records are stored as the bytes of their JSON text, in one value.
    store.set("sorvano.corrections.records", toBytes(records.dump()));
    bool on = false;
    for (auto _ : state) store.set("sorvano.soundEffectsEnabled", on = !on);
}
BENCHMARK(SettingStoredBesideCorrectionRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
