#pragma once
// Turns the text of one recognised burst into the text typed into the frontmost application: filler
// removal, spoken voice commands, the personal dictionary with the application profile's entries
// and, when the switches, the mode and the situation call for it, the AI formatter.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PostProcessing/AIFormatter.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/FrontmostAppInfo.hpp"
#include "PostProcessing/TextFormattingMode.hpp"
#include "PostProcessing/VoiceCommandProcessor.hpp"
#include "Shared/Clock.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

struct TextPostProcessingContext {
    std::optional<FrontmostAppInfo> frontmostApp;
    /// The mode in effect: the profile's mode when a profile applies, else the selected mode.
    TextFormattingMode selectedMode = TextFormattingMode::raw;
    std::optional<AppProfile> profile;
    /// Wall-clock seconds since 1970 when processing began.
    double startedAt = 0;
};

struct TextPostProcessingResult {
    std::string text;
    /// False: the caller inserts nothing.
    bool shouldInject = true;
    TextFormattingMode mode = TextFormattingMode::raw;
    TextPostProcessingContext context;
    /// "filler-removal", "voice-commands", "custom-vocabulary" when the step changed the text, and
    /// "ai-format" whenever the AI formatter was called; in the order they ran.
    std::vector<std::string> appliedTransforms;
    double deterministicLatencyMs = 0;
    /// As the AI formatter reported it; 0 when it was not called.
    double aiLatencyMs = 0;
    /// The AI formatter's reason when it fell back.
    std::optional<std::string> fallbackReason;
    /// True only when `text` is the formatter's revision of the previous injection together with the
    /// new dictation (it restates the earlier insertion's words in order), so the caller replaces the
    /// earlier insertion with it. Otherwise `text` covers
    /// the new dictation alone (no formatter call, a fallback, or an earlier insertion too long to
    /// send) and the earlier insertion must stay where it is.
    bool revisesPreviousInjection = false;
};

/// How the app coordinator holds the post-processor.
class TextPostProcessing {
public:
    virtual ~TextPostProcessing() = default;

    /// Blocks while the AI formatter runs (bounded by its time-out): call it off the main thread.
    /// Never throws. `context` is the dictation context's formatter snippet; `previousInjection` the
    /// text already inserted in the current dictation session.
    virtual TextPostProcessingResult process(const std::string& text, const std::optional<FrontmostAppInfo>& frontmostApp,
                                             const std::optional<std::string>& context,
                                             const std::optional<std::string>& previousInjection) = 0;
    virtual bool isEnabled() const = 0;
    virtual bool aiFormattingEnabled() const = 0;
    virtual TextFormattingMode selectedMode() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setAIFormattingEnabled(bool enabled) = 0;
    virtual void setSelectedMode(TextFormattingMode mode) = 0;

    TextPostProcessingResult process(const std::string& text, const std::optional<FrontmostAppInfo>& frontmostApp) {
        return process(text, frontmostApp, std::nullopt, std::nullopt);
    }
};

class TextPostProcessor final : public TextPostProcessing {
public:
    /// Reads no setting itself: the caller resolves the switches. Asks the AI formatter to warm up
    /// when AI formatting is on. The dictionary store and profile manager are usually shared with
    /// the settings window (one per key, see StoredDocument.hpp); the defaults store must outlive
    /// the post-processor.
    TextPostProcessor(VoiceCommandProcessor voiceCommandProcessor, std::shared_ptr<CustomVocabularyStore> vocabularyStore,
                      std::shared_ptr<AppProfileManager> appProfileManager, std::shared_ptr<AIFormatter> aiFormatter,
                      bool enabled, bool aiFormattingEnabled, TextFormattingMode selectedMode, bool voiceCommandsEnabled,
                      UserDefaults& defaults, const Clock& clock = SystemClock::shared());

    using TextPostProcessing::process;
    TextPostProcessingResult process(const std::string& text, const std::optional<FrontmostAppInfo>& frontmostApp,
                                     const std::optional<std::string>& context,
                                     const std::optional<std::string>& previousInjection) override;

    bool isEnabled() const override { return isEnabled_; }
    bool aiFormattingEnabled() const override { return aiFormattingEnabled_; }
    TextFormattingMode selectedMode() const override { return selectedMode_; }
    bool voiceCommandsEnabled() const { return voiceCommandsEnabled_; }
    /// The recogniser already delivers punctuated, capitalised text: fresh clean-mode bursts then
    /// skip the AI formatter.
    bool sourceHasPunctuation() const { return sourceHasPunctuation_; }
    void setSourceHasPunctuation(bool value) { sourceHasPunctuation_ = value; }

    /// Each setter changes one switch; the first three also store it in the defaults.
    void setEnabled(bool enabled) override;
    void setAIFormattingEnabled(bool enabled) override;
    void setSelectedMode(TextFormattingMode mode) override;
    void setVoiceCommandsEnabled(bool enabled);
    /// The formatter for the bursts that start from now on (a burst being formatted keeps its own);
    /// warmed up when AI formatting is on. Returns the one it replaces.
    std::shared_ptr<AIFormatter> setAIFormatter(std::shared_ptr<AIFormatter> formatter);
    std::shared_ptr<AIFormatter> aiFormatter() const;

    /// The AI formatter's context block: the base context, the profile's style lines and the
    /// dictionary hints, separated by blank lines; nothing when all three are absent or empty.
    static std::optional<std::string> buildFormatterContext(const std::optional<std::string>& baseContext,
                                                            const AppProfile* profile,
                                                            const std::optional<std::string>& dictionaryHints);

private:
    struct SettingsSnapshot {
        bool isEnabled;
        bool aiFormattingEnabled;
        TextFormattingMode selectedMode;
        bool voiceCommandsEnabled;
        bool sourceHasPunctuation;
        std::shared_ptr<AIFormatter> aiFormatter;
    };
    SettingsSnapshot takeSettingsSnapshot() const;
    template <class T>
    void setUnderLock(std::atomic<T>& flag, T value);
    static std::string removeFillers(const std::string& text);

    const VoiceCommandProcessor voiceCommandProcessor_;
    const std::shared_ptr<CustomVocabularyStore> vocabularyStore_;
    const std::shared_ptr<AppProfileManager> appProfileManager_;
    UserDefaults& defaults_;
    const Clock& clock_;
    /// Serialises the setters and lets process() read all five switches and the formatter at one instant.
    mutable std::mutex stateLock_;
    std::shared_ptr<AIFormatter> aiFormatter_;
    std::atomic<bool> isEnabled_;
    std::atomic<bool> aiFormattingEnabled_;
    std::atomic<TextFormattingMode> selectedMode_;
    std::atomic<bool> voiceCommandsEnabled_;
    std::atomic<bool> sourceHasPunctuation_{false};
};

}  // namespace sorvano
