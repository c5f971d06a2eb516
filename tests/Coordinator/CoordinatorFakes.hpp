#pragma once
// Stand-ins for the coordinator's desktop collaborators: a text field that insertions land in, a hot
// key, an overlay and a post-processor whose answers the test scripts. Each notes its calls in one
// journal, so tests can check the order of effects.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Context/DictationContextReading.hpp"
#include "Coordinator/OverlayPresenting.hpp"
#include "Corrections/CorrectionDetecting.hpp"
#include "Desktop/FrontmostAppDetecting.hpp"
#include "Desktop/Hotkeys/HotkeyManaging.hpp"
#include "Desktop/Insertion/KeyboardPosting.hpp"
#include "Desktop/Insertion/TextInjecting.hpp"
#include "Models/ModelManaging.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextPostProcessor.hpp"
#include "Shared/WordSpacing.hpp"

namespace sorvano::test {

using Journal = std::vector<std::string>;

inline size_t codePointCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

/// A single-line text field with a caret at its end, as the injection service would change it.
class FakeField final : public TextInjecting, public DictationContextReading {
public:
    explicit FakeField(Journal& journal) : journal_(journal) {}

    std::string text;
    bool failInsertions = false;
    /// Replacements fail and leave the field as it was (no keyboard to select the old text with).
    bool failReplacements = false;
    /// Moves the caret this many code points left of the end (the user clicked elsewhere).
    int64_t caretFromEnd = 0;
    bool readable = true;
    /// When an input method's composition in the field ended as the focus left it; none: never.
    std::optional<std::chrono::steady_clock::time_point> compositionEndedAt;

    bool inject(const std::string& inserted, const std::optional<std::string>& beforeCaret = std::nullopt) override {
        journal_.push_back("inject:" + inserted);
        if (failInsertions || inserted.empty()) return false;
        const bool spaced = !session_.empty() && needsSpaceBetween(beforeCaret.value_or(session_), inserted);
        const std::string prepared = spaced ? " " + inserted : inserted;
        text += prepared;
        session_ += prepared;
        return true;
    }
    bool replaceLastInjection(int64_t oldLength, const std::string& newText) override {
        journal_.push_back("replace:" + std::to_string(oldLength) + ":" + newText);
        if (failInsertions || failReplacements) return false;
        const size_t total = graphemeCount(text);
        text = prefixGraphemes(text, total - std::min<size_t>(total, size_t(oldLength))) + newText;
        const size_t typed = graphemeCount(session_);
        session_ = prefixGraphemes(session_, typed - std::min<size_t>(typed, size_t(oldLength))) + newText;
        return true;
    }
    void resetSession() override {
        journal_.push_back("resetSession");
        session_.clear();
    }
    bool compositionEndedSince(std::chrono::steady_clock::time_point since) override {
        journal_.push_back("compositionEndedSince");
        return compositionEndedAt && *compositionEndedAt >= since;
    }
    std::optional<DictationContext> readContext(const std::optional<FrontmostAppInfo>&,
                                                const std::optional<std::string>& cachedClipboard) override {
        DictationContext context;
        context.clipboardText = cachedClipboard ? cachedClipboard : std::optional<std::string>("clip");
        if (readable) {
            context.fieldValue = text;
            const int64_t length = int64_t(codePointCount(text));
            context.cursorPosition = std::max<int64_t>(0, length - caretFromEnd);
        }
        return context;
    }
    std::optional<DictationContext> readFieldAgain(const std::optional<FrontmostAppInfo>& app,
                                                   const DictationContext&) override {
        return readContext(app, std::string());
    }

private:
    Journal& journal_;
    /// What the session typed, as the injection service keeps it.
    std::string session_;
};

/// A single-line text field as keys change it, for the application's own injection service to type
/// into: typed text takes the place of the selection, or goes in at the caret, which stays at the
/// end; Shift+Left selects user-perceived characters back from it. Its text reads back as an
/// accessible field shows it. Nothing is pasted into it.
class KeyedField final : public KeyboardPosting, public DictationContextReading {
public:
    std::string text;
    /// Why typing stops, as the checks before the keys tell; none: it goes in.
    std::optional<TypingStop> stopsTyping;
    /// How many bytes of the text go out before it stops.
    size_t typedBeforeTheStop = 0;
    /// The last bytes of those that went out that never land (a menu that opened took them).
    size_t keysLost = 0;
    /// Whether its text can be read (over the accessibility bus).
    bool readable = true;
    /// How many reads after keys show the field as it was before them, as a busy application that has
    /// not shown them yet answers; the reads after those show them.
    int lateReads = 0;
    /// The menu that stops the typing holds the focus from then on: a read of the focus finds no field,
    /// and only the field read before, asked again, shows what it gained.
    bool menuTakesTheFocus = false;
    /// Asked again once the menu has the focus, the field shows no caret (-1), as Firefox's does.
    bool caretGoesWithTheFocus = false;
    /// How many reads after keys find nothing, as a busy application that did not answer in time.
    int unansweredReads = 0;

    bool available() override { return true; }
    TypingResult type(const std::string& typed) override {
        shownBefore_ = text;
        lateReadsLeft_ = lateReads;
        unansweredLeft_ = unansweredReads;
        const size_t typedBytes = stopsTyping ? std::min(typedBeforeTheStop, typed.size()) : typed.size();
        const std::string sent = typed.substr(0, typedBytes);
        text = prefixGraphemes(text, graphemeCount(text) - selected_) + sent.substr(0, sent.size() - std::min(keysLost, sent.size()));
        selected_ = 0;
        if (stopsTyping) {
            menuHasTheFocus_ = menuTakesTheFocus;
            return {false, typedBytes, *stopsTyping};
        }
        return {true, typed.size()};
    }
    PasteKeysSent pasteShortcut(PasteKeys) override { return {}; }
    bool selectLeft(int64_t count) override {
        selected_ = std::min(graphemeCount(text), size_t(std::max<int64_t>(count, 0)));
        return true;
    }
    std::optional<DictationContext> readContext(const std::optional<FrontmostAppInfo>&,
                                                const std::optional<std::string>& cachedClipboard) override {
        DictationContext context;
        context.clipboardText = cachedClipboard;
        return !readable || menuHasTheFocus_ ? context : shown(context);
    }
    std::optional<DictationContext> readFieldAgain(const std::optional<FrontmostAppInfo>&,
                                                   const DictationContext&) override {
        if (!readable || (unansweredLeft_ > 0 && unansweredLeft_--)) return DictationContext{};
        DictationContext context = shown({});
        if (menuHasTheFocus_ && caretGoesWithTheFocus) context.cursorPosition = -1;
        return context;
    }

private:
    /// `context` with the field's text as a read shows it now.
    DictationContext shown(DictationContext context) {
        context.fieldValue = lateReadsLeft_ > 0 && lateReadsLeft_-- ? shownBefore_ : text;
        context.cursorPosition = int64_t(codePointCount(*context.fieldValue));
        return context;
    }

    bool menuHasTheFocus_ = false;
    size_t selected_ = 0;
    std::string shownBefore_;
    int lateReadsLeft_ = 0;
    int unansweredLeft_ = 0;
};

class FakeHotkeys final : public HotkeyManaging {
public:
    explicit FakeHotkeys(Journal& journal) : journal_(journal) {}
    int registrations = 0;
    bool recording = false;

    void registerHotkey(uint32_t keyCode, uint64_t modifiers) override {
        ++registrations;
        journal_.push_back("hotkey.register:" + std::to_string(keyCode) + ":" + std::to_string(modifiers));
    }
    void unregister() override {
        recording = false;
        journal_.push_back("hotkey.unregister");
    }
    /// A press as the X11 manager reports it.
    void press() {
        recording = true;
        if (onRecordingToggle) onRecordingToggle(true);
    }
    void release() {
        recording = false;
        if (onRecordingToggle) onRecordingToggle(false);
    }
    /// What a registered key's press tells before its start or stop: its grab took the focus.
    void takeFocus(std::chrono::steady_clock::time_point since) {
        if (onFocusTaken) onFocusTaken(since);
    }

private:
    Journal& journal_;
};

class FakeOverlay final : public OverlayPresenting, public OverlayPanelRebuilding {
public:
    explicit FakeOverlay(Journal& journal) : journal_(journal) {}
    void showStreaming() override { journal_.push_back("overlay.showStreaming"); }
    void showProcessing() override { journal_.push_back("overlay.showProcessing"); }
    void showFinal() override { journal_.push_back("overlay.showFinal"); }
    void updateAudioLevel(float) override {}
    void dismiss() override { journal_.push_back("overlay.dismiss"); }
    void hide() override { journal_.push_back("overlay.hide"); }
    void invalidatePanel() override { journal_.push_back("overlay.invalidatePanel"); }

private:
    Journal& journal_;
};

class FakeCorrections final : public CorrectionDetecting {
public:
    std::vector<std::string> scheduled;
    void scheduleDetection(const std::string& injectedText, const std::optional<FrontmostAppInfo>&,
                           std::shared_ptr<DictationContextReading>, const std::optional<std::string>&) override {
        scheduled.push_back(injectedText);
    }
};

/// Answers are scripted per raw text; a held text waits until released, so a test can order results.
class ScriptedPostProcessor final : public TextPostProcessing {
public:
    struct Answer {
        std::string text;
        bool revises = false;
        bool shouldInject = true;
    };
    std::map<std::string, Answer> answers;
    /// Answers given when there is no previous insertion (a burst post-processed on its own).
    std::map<std::string, Answer> aloneAnswers;

    /// How long every answer takes (a formatter that thinks).
    std::chrono::milliseconds delay{0};
    /// Answers begun so far.
    std::atomic<int> started{0};

    void hold(const std::string& raw) {
        std::lock_guard lock(mutex_);
        held_.insert(raw);
    }
    void release(const std::string& raw) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(raw);
        }
        changed_.notify_all();
    }
    std::vector<std::optional<std::string>> previousSeen() const {
        std::lock_guard lock(mutex_);
        return previous_;
    }

    TextPostProcessingResult process(const std::string& text, const std::optional<FrontmostAppInfo>&,
                                     const std::optional<std::string>&,
                                     const std::optional<std::string>& previousInjection) override {
        ++started;
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_.count(text) == 0; });
        previous_.push_back(previousInjection);
        Answer answer{text};
        if (!previousInjection && aloneAnswers.count(text)) {
            answer = aloneAnswers[text];
        } else if (answers.count(text)) {
            answer = answers[text];
        }
        TextPostProcessingResult r;
        r.text = answer.text;
        r.shouldInject = answer.shouldInject;
        r.revisesPreviousInjection = answer.revises && previousInjection.has_value();
        r.deterministicLatencyMs = 12.4;
        r.aiLatencyMs = 30.2;
        return r;
    }
    bool isEnabled() const override { return true; }
    bool aiFormattingEnabled() const override { return false; }
    TextFormattingMode selectedMode() const override { return TextFormattingMode::raw; }
    void setEnabled(bool) override {}
    void setAIFormattingEnabled(bool) override {}
    void setSelectedMode(TextFormattingMode mode) override { modes.push_back(mode); }
    std::vector<TextFormattingMode> modes;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::vector<std::optional<std::string>> previous_;
};

/// A catalogue of the default Parakeet model and two Whisper models, with the installed set given.
class FakeModels final : public ModelManaging {
public:
    explicit FakeModels(ModelIdSet installed, bool defaultFiles = true) : defaultFiles_(defaultFiles) {
        ModelInfo parakeet;
        parakeet.id = "parakeet-tdt-0.6b";
        parakeet.name = "Parakeet";
        ModelInfo small;
        small.id = "susurra-small";
        small.name = "Whisper Small";
        small.engineType = ASREngineType::susurra;
        ModelInfo turbo;
        turbo.id = "susurra-large-v3-turbo";
        turbo.name = "Whisper Large v3 Turbo";
        turbo.engineType = ASREngineType::susurra;
        setAvailableModels({parakeet, small, turbo});
        setInstalledModelIds(std::move(installed));
    }
    std::string defaultFormatterModelId() const override { return ""; }
    using ModelManaging::setFormatterModels;
    bool areDefaultModelFilesAvailable() const override { return defaultFiles_; }
    /// The default model's files appear (a download finished) or go.
    void setDefaultFiles(bool present) { defaultFiles_ = present; }
    void refreshInstalledModels() override {}
    void refreshInstalledFormatterModels() override {}
    std::shared_ptr<ModelDownloadJob> startDownload(const std::string&) override { return nullptr; }
    std::shared_ptr<ModelDownloadJob> startFormatterDownload(const std::string&) override { return nullptr; }
    void cancelDownload(const std::string&) override {}
    void deleteModel(const std::string&) override {}
    void deleteFormatterModel(const std::string&) override {}
    std::optional<std::string> parakeetIntegrityIssue(const std::string&) const override { return std::nullopt; }

private:
    bool defaultFiles_;
};

}  // namespace sorvano::test
