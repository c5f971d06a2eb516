/*
 * Tests TextPostProcessor, which runs filler removal, whitespace cleanup, voice commands and the
 * personal dictionary. It then chooses a mode from the app profile and decides whether to call an
 * AIFormatter. The fixture keeps one InMemoryUserDefaults that the vocabulary store, the profile
 * manager and every processor share. Each test can therefore seed entries and profiles and then
 * read back what the processor stored. RecordingEngine stands in for the AI engine: it records the
 * text and prompt it receives and returns a scripted answer or failure. The assertions check
 * result text, the ordered transform list, whether text should be inserted, fallback reasons and
 * log lines.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "PostProcessing/FormatterEngines.hpp"
#include "PostProcessing/RuleBasedFormatterEngine.hpp"
#include "PostProcessing/TextPostProcessor.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using Mode = TextFormattingMode;
using Strings = std::vector<std::string>;

/// Records what reaches the engine and answers as told.
class RecordingEngine final : public AIFormatterEngine {
public:
    std::string name() const override { return "recording"; }
    bool isAvailable() const override { return true; }
    // Locked because one test calls it from several threads. A set failure wins over answer;
    // without either, the reply is "formatted: " plus the text, so a test can tell formatter
    // output from deterministic output.
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode,
                         const std::optional<std::string>&, std::stop_token) const override {
        std::lock_guard guard(mutex);
        ++calls;
        lastText = text;
        lastPrompt = prompt;
        if (failure) throw AIFormatterError::processFailed(*failure);
        return answer.value_or("formatted: " + text);
    }

    // Mutable so the const generate can update them.
    mutable std::mutex mutex;
    mutable int calls = 0;
    mutable std::string lastText;
    mutable std::string lastPrompt;
    // Set by tests between calls to script the next reply.
    std::optional<std::string> answer;
    std::optional<std::string> failure;
};

FrontmostAppInfo frontApp(const std::string& id) { return FrontmostAppInfo{id, id, false, 1234}; }

// A fresh UUID per profile; "Editor" is why the logs show "profile=Editor" and prompts show
// "Formatting profile: Editor".
AppProfile profileFor(const std::string& bundleIdentifier, Mode mode) {
    AppProfile profile;
    profile.id = makeUUID();
    profile.appBundleIdentifier = bundleIdentifier;
    profile.appName = "Editor";
    profile.formattingMode = mode;
    return profile;
}

class TextPostProcessorTest : public ::testing::Test {
protected:
    InMemoryUserDefaults defaults;
    std::shared_ptr<CustomVocabularyStore> vocabulary = sharedStore<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    std::shared_ptr<AppProfileManager> profiles = sharedStore<AppProfileManager>(defaults, AppProfileManager::defaultKey);
    // One engine is shared by every processor a test makes, so calls keeps counting across
    // processors.
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();

    // Each call builds a new processor over the same stores and defaults; withEngine replaces the
    // recording engine when given.
    std::unique_ptr<TextPostProcessor> make(bool aiOn, Mode mode, bool enabled = true, bool voiceCommands = true,
                                            std::shared_ptr<const AIFormatterEngine> withEngine = nullptr) {
        auto formatter = std::make_shared<AIFormatter>(withEngine ? withEngine : engine, 2000,
                                                       AIFormatterLimits(6000, 8000, 2000, 1200, 800, 2000));
        return std::make_unique<TextPostProcessor>(VoiceCommandProcessor(VoiceCommandProcessor::Strictness::automatic()),
                                                   vocabulary, profiles, formatter, enabled, aiOn, mode, voiceCommands,
                                                   defaults);
    }
};

TEST_F(TextPostProcessorTest, SwitchedOffReturnsTheTextUnchangedWithOnlyTheProfileLine) {
    // Post-processing is switched off: filler stays, no transform is listed and the engine is
    // never called. The profile log line is still written, with "unknown" because no frontmost app
    // was passed.
    auto processor = make(true, Mode::email, false);
    ScopedLogCapture log;
    auto result = processor->process("um hello", std::nullopt);
    EXPECT_EQ(result.text, "um hello");
    EXPECT_TRUE(result.appliedTransforms.empty());
    EXPECT_TRUE(result.shouldInject);
    EXPECT_EQ(result.aiLatencyMs, 0);
    EXPECT_EQ(engine->calls, 0);
    EXPECT_TRUE(log.contains("[Profiles] bundle=unknown profile=none"));
    EXPECT_FALSE(log.contains("[PostProcess]"));
}

TEST_F(TextPostProcessorTest, FillerRemovalAndWhitespace) {
    auto processor = make(false, Mode::raw);
    struct Row {
        std::string input;
        std::string expected;
        Strings transforms;
    };
    const Strings fillers{"filler-removal"};
    // A newline followed by a space collapses under filler-removal, while a bare newline is
    // counted as voice-commands. "new line" is a spoken command that yields "\n".
    for (const Row& row : std::vector<Row>{
             {"hello world", "hello world", {}},
             {"two  words", "two words", fillers},
             {" leading", "leading", fillers},
             {"Ummm yes er that verb", "yes that verb", fillers},
             // Alternatives are tried left to right: "uh" goes first, so "uh huh" leaves "huh".
             {"hmm mhm ah ahh mm uh huh okay", "huh okay", fillers},
             {"uhhuh umbrella erase", "umbrella erase", fillers},
             {"a\n b", "a b", fillers},
             {"a\nb", "a b", {"voice-commands"}},
             {"keep um new line this", "keep\nthis", {"filler-removal", "voice-commands"}},
         }) {
        auto result = processor->process(row.input, std::nullopt);
        EXPECT_EQ(result.text, row.expected) << row.input;
        EXPECT_EQ(result.appliedTransforms, row.transforms) << row.input;
        EXPECT_TRUE(result.shouldInject);
    }

    ScopedLogCapture log;
    // When only fillers were spoken, the text is empty and shouldInject is false. The transform is
    // still listed, and no [PostProcess] line is logged.
    auto empty = processor->process("um uh", std::nullopt);
    EXPECT_EQ(empty.text, "");
    EXPECT_FALSE(empty.shouldInject);
    EXPECT_EQ(empty.appliedTransforms, fillers);
    EXPECT_FALSE(log.contains("[PostProcess]"));
}

TEST_F(TextPostProcessorTest, VoiceCommandsOnlyWhenSwitchedOnAndTheDictionaryAfterThem) {
    // This entry has the same words as the "new line" command. Voice commands run first, so the
    // entry applies only once commands are switched off.
    vocabulary->upsertEntry(PersonalDictionaryEntry{makeUUID(), "new line", "NEWLINE", PersonalDictionaryCategory::custom,
                                                    true, PersonalDictionaryMatchType::wholeWord});
    vocabulary->upsertEntry(PersonalDictionaryEntry{makeUUID(), "k8s", "Kubernetes", PersonalDictionaryCategory::names,
                                                    true, PersonalDictionaryMatchType::wholeWord});
    auto processor = make(false, Mode::raw);
    auto result = processor->process("k8s comma new line done", std::nullopt);
    EXPECT_EQ(result.text, "Kubernetes,\ndone");
    EXPECT_EQ(result.appliedTransforms, (Strings{"voice-commands", "custom-vocabulary"}));

    processor->setVoiceCommandsEnabled(false);
    // The voice-command setter leaves this key unwritten in the shared defaults.
    EXPECT_FALSE(defaults.contains("sorvano.voiceCommands.enabled"));
    result = processor->process("k8s comma new line done", std::nullopt);
    EXPECT_EQ(result.text, "Kubernetes comma NEWLINE done");
    EXPECT_EQ(result.appliedTransforms, (Strings{"custom-vocabulary"}));
}

TEST_F(TextPostProcessorTest, ProfileDecidesModeInsertionAndDictionaryOverrides) {
    // The stored gedit profile chooses code mode, turns off autoInsert and adds a dictionary entry
    // of its own. With AI off, code mode changes only the mode, not the layout of the text.
    AppProfile editor = profileFor("gedit", Mode::code);
    editor.autoInsert = false;
    editor.vocabularyOverrides = CustomVocabularySnapshot({PersonalDictionaryEntry{
        makeUUID(), "foo", "FooBar", PersonalDictionaryCategory::custom, true, PersonalDictionaryMatchType::wholeWord}});
    profiles->upsert(editor);

    auto processor = make(false, Mode::clean);
    ScopedLogCapture log;
    auto result = processor->process("call foo", frontApp("gedit"));
    EXPECT_EQ(result.mode, Mode::code);
    EXPECT_EQ(result.context.selectedMode, Mode::code);
    ASSERT_TRUE(result.context.profile);
    EXPECT_EQ(result.context.profile->id, editor.id);
    EXPECT_EQ(result.text, "call FooBar");
    EXPECT_FALSE(result.shouldInject);
    EXPECT_TRUE(log.contains("[Profiles] bundle=gedit profile=Editor"));
    EXPECT_TRUE(log.contains("[PostProcess] mode=code app=gedit transforms=custom-vocabulary deterministic_ms="));
    EXPECT_TRUE(log.contains(" ai_ms=0.00"));

    // Other applications do not get the profile's entries; autoInsert false holds on every path.
    EXPECT_EQ(processor->process("call foo", frontApp("other")).text, "call foo");
    // autoInsert false still holds with AI on and with post-processing off. Thunderbird comes out
    // as email although no profile was stored for it.
    processor->setAIFormattingEnabled(true);
    EXPECT_FALSE(processor->process("call foo", frontApp("gedit")).shouldInject);
    processor->setEnabled(false);
    EXPECT_FALSE(processor->process("call foo", frontApp("gedit")).shouldInject);
    EXPECT_EQ(processor->process("call foo", frontApp("thunderbird")).mode, Mode::email);
}

TEST_F(TextPostProcessorTest, WhenTheAIFormatterRuns) {
    struct Row {
        Mode mode;
        bool aiOn;
        bool sourceHasPunctuation;
        std::optional<std::string> previous;
        bool calls;
    };
    // In clean mode the engine is called only when the source lacked punctuation or there is
    // non-empty earlier text. Raw mode never calls it, email and bullets call it whenever AI is
    // on, and AI off never calls it.
    for (const Row& row : std::vector<Row>{
             {Mode::clean, true, true, std::nullopt, false},
             {Mode::clean, true, true, std::string(""), false},
             {Mode::clean, true, true, std::string("Earlier."), true},
             {Mode::clean, true, false, std::nullopt, true},
             {Mode::clean, true, false, std::string("Earlier."), true},
             {Mode::raw, true, false, std::string("Earlier."), false},
             {Mode::email, true, true, std::nullopt, true},
             {Mode::email, false, false, std::string("Earlier."), false},
             {Mode::bullets, true, true, std::nullopt, true},
         }) {
        auto processor = make(row.aiOn, row.mode);
        processor->setSourceHasPunctuation(row.sourceHasPunctuation);
        // Counting from before avoids relying on the total, which grows across rows.
        int before = engine->calls;
        auto result = processor->process("hello there", std::nullopt, std::nullopt, row.previous);
        bool called = engine->calls > before;
        EXPECT_EQ(called, row.calls) << rawValue(row.mode) << " ai=" << row.aiOn << " punct=" << row.sourceHasPunctuation
                                     << " previous=" << row.previous.value_or("<none>");
        // When the engine runs, "ai-format" is the last transform.
        bool listed = !result.appliedTransforms.empty() && result.appliedTransforms.back() == "ai-format";
        EXPECT_EQ(listed, row.calls);
        EXPECT_EQ(result.text, row.calls ? "formatted: hello there" : "hello there");
    }
}

TEST_F(TextPostProcessorTest, FallbackAndSuccessAreReportedAndLogged) {
    // A successful email run logs an [LLM] line with fallback=false alongside the usual
    // [PostProcess] line.
    auto processor = make(true, Mode::email);
    {
        ScopedLogCapture log;
        auto result = processor->process("hello", std::nullopt);
        EXPECT_EQ(result.text, "formatted: hello");
        EXPECT_FALSE(result.fallbackReason);
        EXPECT_EQ(result.appliedTransforms, (Strings{"ai-format"}));
        EXPECT_TRUE(log.contains("[LLM] mode=email latency_ms="));
        EXPECT_TRUE(log.contains(" fallback=false reason=none"));
        EXPECT_TRUE(log.contains("[PostProcess] mode=email app=unknown transforms=ai-format deterministic_ms="));
    }
    engine->failure = "exit 1";
    {
        ScopedLogCapture log;
        std::string longDictation;
        // 700 words of about 5,490 characters; after the failure the whole deterministic result is
        // returned.
        for (int i = 0; i < 700; ++i) longDictation += "word" + std::to_string(i) + " ";
        auto result = processor->process("um " + longDictation, std::nullopt);
        EXPECT_EQ(result.appliedTransforms, (Strings{"filler-removal", "ai-format"}));
        EXPECT_EQ(result.fallbackReason, "processFailed(\"exit 1\")");
        // The whole dictation comes back, however long.
        EXPECT_EQ(result.text, longDictation.substr(0, longDictation.size() - 1));
        EXPECT_TRUE(log.contains(" fallback=true reason=processFailed(\"exit 1\")"));
    }

    // With NoOpFormatterEngine the reason is "disabled", "ai-format" is still listed and the text
    // is the deterministic result.
    auto disabled = make(true, Mode::email, true, true, std::make_shared<NoOpFormatterEngine>());
    auto result = disabled->process("hello um there", std::nullopt);
    EXPECT_EQ(result.text, "hello there");
    EXPECT_EQ(result.fallbackReason, "disabled");
    EXPECT_EQ(result.appliedTransforms, (Strings{"filler-removal", "ai-format"}));
}

TEST_F(TextPostProcessorTest, OnlyAnAnswerThatRestatesTheEarlierInsertionReplacesIt) {
    auto processor = make(true, Mode::clean);
    const std::string earlier = "We met on Monday, and we talked about the budget.";
    struct Case {
        const char* name;
        std::string answer;
        bool revises;
    };
    // The answer counts as a revision only when it restates the earlier sentence in order.
    // Differences in case, punctuation and spacing are tolerated, and so is one word in five
    // changed; new words alone, a summary, reordered words or an empty answer keep the earlier
    // text.
    const Case cases[] = {
        {"the earlier text and the new words", "We met on Monday and talked about the budget. Then we left.", true},
        {"case, punctuation and spacing differ", "we met on monday -- and we talked about the BUDGET; then we left",
         true},
        {"one word in five changed", "We met on Tuesday, and we talked about the budget. Then we left.", true},
        // A language model may answer with the new part alone: the earlier insertion must stay.
        {"only the new words", "Then we left.", false},
        {"a summary", "Budget talk on Monday.", false},
        {"the earlier words out of order", "The budget we talked about on Monday, we met and left.", false},
        {"an empty answer", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->answer = c.answer;
        EXPECT_EQ(processor->process("then we left", std::nullopt, std::nullopt, earlier).revisesPreviousInjection,
                  c.revises);
    }
    // Without earlier text there is nothing to revise, even on success.
    engine->answer.reset();
    EXPECT_FALSE(processor->process("more", std::nullopt).revisesPreviousInjection);

    // Too long to send whole: formatted as a new burst, and the earlier insertion stays.
    auto longPrevious = processor->process("more", std::nullopt, std::nullopt, std::string(900, 'p'));
    EXPECT_FALSE(longPrevious.revisesPreviousInjection);
    EXPECT_EQ(engine->lastPrompt.find("Previously inserted text"), std::string::npos);

    // On engine failure the deterministic text is returned and no revision is claimed.
    engine->failure = "boom";
    auto failed = processor->process("more", std::nullopt, std::nullopt, std::string("Earlier."));
    EXPECT_FALSE(failed.revisesPreviousInjection);
    EXPECT_EQ(failed.text, "more");
}

TEST_F(TextPostProcessorTest, FormatterContextBlock) {
    // Absent and empty inputs both give nullopt. Hints alone are returned verbatim.
    EXPECT_EQ(TextPostProcessor::buildFormatterContext(std::nullopt, nullptr, std::nullopt), std::nullopt);
    EXPECT_EQ(TextPostProcessor::buildFormatterContext(std::string(""), nullptr, std::string("")), std::nullopt);
    EXPECT_EQ(TextPostProcessor::buildFormatterContext(std::nullopt, nullptr, std::string("hints")), "hints");

    AppProfile profile = profileFor("x", Mode::clean);
    profile.tone = AppProfileTone::technical;
    profile.capitalizationStyle = AppProfileCapitalizationStyle::sentenceCase;
    profile.punctuationStyle = AppProfilePunctuationStyle::minimal;
    profile.prefersMarkdown = true;
    // Blocks are joined by blank lines: app context, then the profile block, then hints. The
    // profile block always states the markdown choice as yes or no.
    EXPECT_EQ(TextPostProcessor::buildFormatterContext(std::string("App: X"), &profile, std::string("hints")),
              "App: X\n\nFormatting profile: Editor\nTone: Technical\nCapitalization preference: Sentence Case\n"
              "Punctuation preference: Minimal\nUse markdown formatting: yes\n\nhints");
    profile.contextVocabulary = {"TODO", "class"};
    profile.prefersMarkdown = false;
    // The "App vocabulary" line appears only when contextVocabulary is non-empty, with entries
    // joined by ", ".
    EXPECT_EQ(TextPostProcessor::buildFormatterContext(std::nullopt, &profile, std::nullopt),
              "Formatting profile: Editor\nTone: Technical\nCapitalization preference: Sentence Case\n"
              "Punctuation preference: Minimal\nUse markdown formatting: no\nApp vocabulary: TODO, class");
}

// The engine receives text after dictionary replacement. The prompt is made of the profile's
// custom prompt, the app context, a profile block with default tone, capitalization and
// punctuation, and the personal dictionary line.
TEST_F(TextPostProcessorTest, TheEngineGetsContextProfileHintsAndCustomPrompt) {
    vocabulary->upsertEntry(PersonalDictionaryEntry{makeUUID(), "k8s", "Kubernetes", PersonalDictionaryCategory::names,
                                                    true, PersonalDictionaryMatchType::wholeWord});
    AppProfile notes = profileFor("org.gnome.Notes", Mode::custom);
    notes.customPrompt = "Write it as a haiku.";
    profiles->upsert(notes);
    auto processor = make(true, Mode::clean);
    processor->process("deploy k8s", frontApp("org.gnome.Notes"), std::string("App: Notes\nWindow: Ideas"), std::nullopt);
    EXPECT_EQ(engine->lastText, "deploy Kubernetes");
    EXPECT_EQ(engine->lastPrompt,
              "Write it as a haiku.\n\nApp: Notes\nWindow: Ideas\n\nFormatting profile: Editor\nTone: Adaptive\n"
              "Capitalization preference: Preserve\nPunctuation preference: Standard\nUse markdown formatting: no\n\n"
              "Personal dictionary (preserve these terms): k8s -> Kubernetes");
}

TEST_F(TextPostProcessorTest, RuleBasedEngineEndToEnd) {
    // Uses the real rule-based engine. Thunderbird selects email mode, and aiLatencyMs is positive
    // when the engine runs.
    auto processor = make(true, Mode::clean, true, true, std::make_shared<RuleBasedFormatterEngine>());
    auto result = processor->process("um so the meeting is at noon period", frontApp("thunderbird"));
    EXPECT_EQ(result.mode, Mode::email);
    EXPECT_FALSE(result.fallbackReason);
    EXPECT_EQ(result.appliedTransforms, (Strings{"filler-removal", "voice-commands", "ai-format"}));
    EXPECT_NE(result.text.find("meeting is at noon"), std::string::npos);
    EXPECT_GT(result.aiLatencyMs, 0);
}

TEST_F(TextPostProcessorTest, SettersStoreTheirSwitches) {
    // Each setter writes its value to the shared defaults, and resolveDefaultMode reads the stored
    // mode back.
    auto processor = make(false, Mode::raw);
    processor->setEnabled(false);
    processor->setAIFormattingEnabled(true);
    processor->setSelectedMode(Mode::bullets);
    EXPECT_FALSE(processor->isEnabled());
    EXPECT_TRUE(processor->aiFormattingEnabled());
    EXPECT_EQ(processor->selectedMode(), Mode::bullets);
    EXPECT_EQ(defaults.boolValue(PostProcessingRuntimeSettings::postProcessingDefaultsKey), false);
    EXPECT_EQ(defaults.boolValue(PostProcessingRuntimeSettings::aiFormattingDefaultsKey), true);
    EXPECT_EQ(defaults.stringValue(PostProcessingRuntimeSettings::modeDefaultsKey), "bullets");
    EXPECT_EQ(PostProcessingRuntimeSettings::resolveDefaultMode({}, defaults), Mode::bullets);
}

TEST_F(TextPostProcessorTest, ConcurrentBurstsAndSwitchChanges) {
    // Four threads run 50 bursts each while a fifth toggles AI formatting and voice commands.
    // Every result must keep Slack's clean mode and non-empty text whichever switch state it saw.
    auto processor = make(true, Mode::email);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto result = processor->process("um hello comma world", frontApp("slack"));
                EXPECT_EQ(result.mode, Mode::clean);
                EXPECT_FALSE(result.text.empty());
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            processor->setAIFormattingEnabled(i % 2 == 0);
            processor->setVoiceCommandsEnabled(i % 3 == 0);
        }
    });
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace sorvano
