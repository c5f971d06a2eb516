/*
 * Runs each recognised burst through a fixed pipeline: filler removal, voice commands when they
 * are on, the personal dictionary with the profile's overrides, and then, only when the switches,
 * the mode and the situation allow it, the AI formatter with a context block built from the
 * caller's context, the profile and dictionary hints. The switches are atomics written under
 * stateLock_, and process copies all of them, together with the formatter, once at its start, so a
 * setter called during a burst affects only later bursts. A profile found for the frontmost
 * application overrides the selected mode and decides whether to inject. Each run records the
 * steps that changed the text and logs its timings.
 */
#include "PostProcessing/TextPostProcessor.hpp"

#include <cstdio>
#include <utility>

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "PostProcessing/RegexRule.hpp"
#include "PostProcessing/TextMatching.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

// Caps how many dictionary entries formatterHints may pass to the formatter as hints.
constexpr int64_t kMaxDictionaryHints = 12;

// Two decimal places for the logs, so 3.14159 becomes "3.14"; snprintf truncates rather than
// writing past the buffer.
std::string milliseconds(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

/// Space separators and the tab; line breaks stay.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string trimmingHorizontalSpace(const std::string& text) {
    icu::UnicodeString u = toUnicode(text);
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end && isHorizontalSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start && isHorizontalSpace(u.char32At(u.moveIndex32(end, -1)))) end = u.moveIndex32(end, -1);
    return toUTF8(u.tempSubStringBetween(start, end));
}

void logPostProcess(TextFormattingMode mode, const std::string& app, const std::vector<std::string>& transforms,
                    double deterministicMs, double aiMs) {
    Log::info("PostProcess", "mode=" + std::string(rawValue(mode)) + " app=" + app + " transforms=" +
                                 joined(transforms, ",") + " deterministic_ms=" + milliseconds(deterministicMs) +
                                 " ai_ms=" + milliseconds(aiMs));
}

}  // namespace

TextPostProcessor::TextPostProcessor(VoiceCommandProcessor voiceCommandProcessor,
                                     std::shared_ptr<CustomVocabularyStore> vocabularyStore,
                                     std::shared_ptr<AppProfileManager> appProfileManager,
                                     std::shared_ptr<AIFormatter> aiFormatter, bool enabled, bool aiFormattingEnabled,
                                     TextFormattingMode selectedMode, bool voiceCommandsEnabled, UserDefaults& defaults,
                                     const Clock& clock)
    : voiceCommandProcessor_(std::move(voiceCommandProcessor)),
      vocabularyStore_(std::move(vocabularyStore)),
      appProfileManager_(std::move(appProfileManager)),
      defaults_(defaults),
      clock_(clock),
      aiFormatter_(std::move(aiFormatter)),
      isEnabled_(enabled),
      aiFormattingEnabled_(aiFormattingEnabled),
      selectedMode_(selectedMode),
      voiceCommandsEnabled_(voiceCommandsEnabled) {
    // Warms the formatter passed in here, before any burst can need it.
    if (aiFormattingEnabled) aiFormatter_->prewarmIfNeeded();
}

template <class T>
void TextPostProcessor::setUnderLock(std::atomic<T>& flag, T value) {
    std::lock_guard guard(stateLock_);
    flag = value;
}

// The switch changes in memory first; the defaults are written after the lock is released.
void TextPostProcessor::setEnabled(bool enabled) {
    setUnderLock(isEnabled_, enabled);
    PostProcessingRuntimeSettings::persistPostProcessingEnabled(enabled, defaults_);
}

void TextPostProcessor::setAIFormattingEnabled(bool enabled) {
    setUnderLock(aiFormattingEnabled_, enabled);
    PostProcessingRuntimeSettings::persistAIFormattingEnabled(enabled, defaults_);
    // Warms through the getter, that is, whichever formatter is current at this moment.
    if (enabled) aiFormatter()->prewarmIfNeeded();
}

void TextPostProcessor::setSelectedMode(TextFormattingMode mode) {
    setUnderLock(selectedMode_, mode);
    PostProcessingRuntimeSettings::persistDefaultMode(mode, defaults_);
}

void TextPostProcessor::setVoiceCommandsEnabled(bool enabled) { setUnderLock(voiceCommandsEnabled_, enabled); }

std::shared_ptr<AIFormatter> TextPostProcessor::setAIFormatter(std::shared_ptr<AIFormatter> formatter) {
    std::shared_ptr<AIFormatter> replaced;
    {
        std::lock_guard guard(stateLock_);
        // The old formatter is returned after the lock is released, so whatever happens when the
        // caller releases it does not run while stateLock_ is held.
        replaced = std::exchange(aiFormatter_, formatter);
    }
    if (aiFormattingEnabled_) formatter->prewarmIfNeeded();
    return replaced;
}

std::shared_ptr<AIFormatter> TextPostProcessor::aiFormatter() const {
    std::lock_guard guard(stateLock_);
    return aiFormatter_;
}

// The formatter is copied as a shared_ptr, so a burst keeps its formatter alive to the end even if
// setAIFormatter replaces it meanwhile.
TextPostProcessor::SettingsSnapshot TextPostProcessor::takeSettingsSnapshot() const {
    std::lock_guard guard(stateLock_);
    return SettingsSnapshot{isEnabled_, aiFormattingEnabled_, selectedMode_, voiceCommandsEnabled_,
                            sourceHasPunctuation_, aiFormatter_};
}

std::string TextPostProcessor::removeFillers(const std::string& text) {
    static const RegexRule fillers(R"(\b(?:u[hm]+|mm+|mhm+|hm+|ah+|er|uh\s*huh)\b)", "", UREGEX_CASE_INSENSITIVE);
    static const RegexRule whitespaceRuns(R"(\s{2,})", " ");
    return trimmingHorizontalSpace(toUTF8(whitespaceRuns.replaceAll(fillers.replaceAll(toUnicode(text)))));
}

std::optional<std::string> TextPostProcessor::buildFormatterContext(const std::optional<std::string>& baseContext,
                                                                    const AppProfile* profile,
                                                                    const std::optional<std::string>& dictionaryHints) {
    std::vector<std::string> sections;
    // An empty base context or empty hints are skipped like absent ones, so no empty section
    // leaves a stray blank line.
    if (baseContext && !baseContext->empty()) sections.push_back(*baseContext);
    if (profile) {
        std::vector<std::string> lines{
            "Formatting profile: " + profile->appName,
            "Tone: " + std::string(displayName(profile->tone)),
            "Capitalization preference: " + std::string(displayName(profile->capitalizationStyle)),
            "Punctuation preference: " + std::string(displayName(profile->punctuationStyle)),
            std::string("Use markdown formatting: ") + (profile->prefersMarkdown ? "yes" : "no"),
        };
        // The vocabulary line appears only when the profile lists words; lines are joined by
        // newlines and sections by a blank line.
        if (!profile->contextVocabulary.empty()) {
            lines.push_back("App vocabulary: " + joined(profile->contextVocabulary, ", "));
        }
        sections.push_back(joined(lines, "\n"));
    }
    if (dictionaryHints && !dictionaryHints->empty()) sections.push_back(*dictionaryHints);
    if (sections.empty()) return std::nullopt;
    return joined(sections, "\n\n");
}

TextPostProcessingResult TextPostProcessor::process(const std::string& text,
                                                    const std::optional<FrontmostAppInfo>& frontmostApp,
                                                    const std::optional<std::string>& context,
                                                    const std::optional<std::string>& previousInjection) {
    const Stopwatch sinceStart(clock_);
    TextPostProcessingResult result;
    result.context.frontmostApp = frontmostApp;
    result.context.startedAt = clock_.now();

    // The profile is looked up even when processing is off, so the result always reports the mode
    // and profile in effect.
    std::optional<AppProfile> profile = appProfileManager_->profile(frontmostApp);
    const std::string app = frontmostApp ? frontmostApp->bundleIdentifier : "unknown";
    Log::info("Profiles", "bundle=" + app + " profile=" + (profile ? profile->appName : "none"));

    const SettingsSnapshot settings = takeSettingsSnapshot();
    // A profile's mode always wins over the selected mode, even when the profile's mode is raw.
    const TextFormattingMode mode = profile ? profile->formattingMode : settings.selectedMode;
    result.mode = mode;
    result.context.selectedMode = mode;
    result.context.profile = profile;
    result.shouldInject = profile ? profile->autoInsert : true;

    // Processing off: the input comes back unchanged with no transforms, and the latency is
    // measured from the start of the call.
    if (!settings.isEnabled) {
        result.text = text;
        result.deterministicLatencyMs = sinceStart.elapsedMs();
        return result;
    }

    const Stopwatch deterministic(clock_);
    std::string current = removeFillers(text);
    if (current != text) result.appliedTransforms.push_back("filler-removal");
    // Text made only of fillers, such as "um uh", becomes empty: nothing is injected and the later
    // steps are skipped.
    if (current.empty()) {
        result.shouldInject = false;
        result.deterministicLatencyMs = deterministic.elapsedMs();
        return result;
    }
    if (settings.voiceCommandsEnabled) {
        std::string commanded = voiceCommandProcessor_.process(current);
        if (commanded != current) result.appliedTransforms.push_back("voice-commands");
        current = std::move(commanded);
    }
    // Points into the local profile, which lives until this function returns.
    const CustomVocabularySnapshot* overrides = profile ? &profile->vocabularyOverrides : nullptr;
    std::string corrected = vocabularyStore_->apply(current, overrides);
    if (corrected != current) result.appliedTransforms.push_back("custom-vocabulary");
    current = std::move(corrected);
    result.deterministicLatencyMs = deterministic.elapsedMs();

    const bool hasPrevious = previousInjection && !previousInjection->empty();
    // Three conditions must hold. AI formatting must be on and the mode must not be raw.
    // Punctuated recogniser output in clean mode is formatted only when there is a previous
    // injection to revise. For example, a first clean-mode burst from such a recogniser skips the
    // formatter; the next burst in the same session runs it.
    const bool runsAI = settings.aiFormattingEnabled && mode != TextFormattingMode::raw &&
                        !(settings.sourceHasPunctuation && mode == TextFormattingMode::clean && !hasPrevious);
    if (!runsAI) {
        logPostProcess(mode, app, result.appliedTransforms, result.deterministicLatencyMs, 0);
        result.text = std::move(current);
        return result;
    }

    // The hints are fetched only when the formatter will run.
    const std::optional<std::string> hints = vocabularyStore_->formatterHints(kMaxDictionaryHints, overrides);
    const std::optional<std::string> formatterContext =
        buildFormatterContext(context, profile ? &*profile : nullptr, hints);
    // Recorded before the call, so "ai-format" appears even when the formatter falls back.
    result.appliedTransforms.push_back("ai-format");
    // Uses the snapshot's formatter, not the member, so a formatter swapped in during this burst
    // is not used for it.
    AIFormatterOutput output = settings.aiFormatter->format(current, mode, profile ? profile->customPrompt : std::nullopt,
                                                    formatterContext, previousInjection);
    if (output.usedFallback) {
        // A fallback with no description still leaves a reason, so fallbackReason is set whenever
        // usedFallback is.
        result.fallbackReason = output.errorDescription.value_or("formatter fallback");
    }
    Log::info("LLM", "mode=" + std::string(rawValue(mode)) + " latency_ms=" + milliseconds(output.latencyMs) +
                         " fallback=" + (output.usedFallback ? "true" : "false") +
                         " reason=" + result.fallbackReason.value_or("none"));
    logPostProcess(mode, app, result.appliedTransforms, result.deterministicLatencyMs, output.latencyMs);

    // The formatter's text is taken as it comes, on a fallback as well; aiLatencyMs is set only on
    // this path, so it stays 0 when the formatter is not called.
    result.text = std::move(output.text);
    result.aiLatencyMs = output.latencyMs;
    // A language model may answer with the new words alone at any time; only an answer that still says
    // what was inserted before may take its place.
    result.revisesPreviousInjection = hasPrevious && !output.usedFallback && !output.previousInjectionOmitted &&
                                      restatesInOrder(result.text, *previousInjection);
    return result;
}

}  // namespace sorvano
