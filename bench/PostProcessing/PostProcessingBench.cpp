// The deterministic post-processing path (fillers, voice commands, a 200-entry personal dictionary)
// on a dictation of about 1,000 characters. Target: well under 1 ms per burst once the dictionary's
// patterns are compiled.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "PostProcessing/FormatterEngines.hpp"
#include "PostProcessing/TextPostProcessor.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"

namespace {

using namespace sorvano;

constexpr int kDictionaryEntries = 200;

/// About 1,000 characters of dictation with fillers, spoken commands and a few dictionary words.
std::string dictation() {
    // The whole-word entries cover term0 to term199 except those ending in 9, so term7, term42 and
    // term150 in this sentence all have entries; the substring entries are colour plus a number,
    // such as colour9.
    const std::string sentence =
        "um so the term7 rollout is uh ready comma and the new term42 build passes new line "
        "er we ship term150 colourful widgets tomorrow period ";
    std::string text;
    while (text.size() < 1000) text += sentence;
    return text;
}

void fillDictionary(CustomVocabularyStore& store) {
    for (int i = 0; i < kDictionaryEntries; ++i) {
        // Every tenth index (9, 19, …, 199) makes a substring entry, which gives 20 substring
        // entries and 180 whole-word ones.
        bool substring = i % 10 == 9;
        store.upsertEntry(PersonalDictionaryEntry{
            makeUUID(), substring ? "colour" + std::to_string(i) : "term" + std::to_string(i), "Term" + std::to_string(i),
            PersonalDictionaryCategory::technicalTerms, true,
            substring ? PersonalDictionaryMatchType::substring : PersonalDictionaryMatchType::wholeWord});
    }
}

// The defaults member must stay declared before the two stores, because their initializers take it
// by reference.
struct Fixture {
    InMemoryUserDefaults defaults;
    std::shared_ptr<CustomVocabularyStore> vocabulary =
        std::make_shared<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    std::shared_ptr<AppProfileManager> profiles =
        std::make_shared<AppProfileManager>(defaults, AppProfileManager::defaultKey);
    // Logging is swapped for a sink that drops every line, and the destructor puts the previous
    // sink back.
    Log::Sink previousSink = Log::setSink([](LogLevel, std::string_view, std::string_view) {});

    // Each benchmark that builds a Fixture starts with all 200 entries in place before its timed
    // loop.
    Fixture() { fillDictionary(*vocabulary); }
    ~Fixture() { Log::setSink(std::move(previousSink)); }
};

void BM_DeterministicPath(benchmark::State& state) {
    Fixture fixture;
    auto formatter = std::make_shared<AIFormatter>(std::make_shared<NoOpFormatterEngine>(), 2000,
                                                   AIFormatterLimits(6000, 8000, 2000, 1200, 800, 2000));
    TextPostProcessor processor(VoiceCommandProcessor(VoiceCommandProcessor::Strictness::automatic()),
                                fixture.vocabulary, fixture.profiles, formatter, true, false, TextFormattingMode::clean,
                                true, fixture.defaults);
    const std::string text = dictation();
    const FrontmostAppInfo app{"slack", "Slack", false, std::nullopt};
    // Each iteration runs the same text and app, so after the first call the dictionary's patterns
    // are already compiled.
    for (auto _ : state) benchmark::DoNotOptimize(processor.process(text, app));
    state.SetLabel(std::to_string(text.size()) + " chars, " + std::to_string(kDictionaryEntries) + " entries");
}
BENCHMARK(BM_DeterministicPath)->Unit(benchmark::kMicrosecond);

void BM_VoiceCommands(benchmark::State& state) {
    // The voice commands run alone, with no dictionary, profiles or formatter.
    const VoiceCommandProcessor processor(VoiceCommandProcessor::Strictness::automatic());
    const std::string text = dictation();
    for (auto _ : state) benchmark::DoNotOptimize(processor.process(text));
}
BENCHMARK(BM_VoiceCommands)->Unit(benchmark::kMicrosecond);

void BM_DictionaryApply(benchmark::State& state) {
    Fixture fixture;
    const std::string text = dictation();
    // This is the dictionary alone; only the first iteration can include compiling its patterns.
    for (auto _ : state) benchmark::DoNotOptimize(fixture.vocabulary->apply(text));
}
BENCHMARK(BM_DictionaryApply)->Unit(benchmark::kMicrosecond);

/// The first burst after a change of the dictionary compiles every pattern again.
void BM_DictionaryApplyAfterChange(benchmark::State& state) {
    Fixture fixture;
    const std::string text = dictation();
    // The flag on the first entry alternates false, true, false, …, so every iteration really
    // changes the dictionary.
    const std::string id = fixture.vocabulary->snapshot().entries.front().id;
    bool enabled = true;
    for (auto _ : state) {
        // Timing pauses around the toggle, so only the apply that follows it is measured.
        state.PauseTiming();
        enabled = !enabled;
        fixture.vocabulary->setEntryEnabled(id, enabled);
        state.ResumeTiming();
        benchmark::DoNotOptimize(fixture.vocabulary->apply(text));
    }
}
BENCHMARK(BM_DictionaryApplyAfterChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
