#pragma once
// Puts finished text into the focused application: typed as keyboard input when keys can be posted
// and reach the window as they are, otherwise (or for whatever typing could not deliver) pasted
// through the clipboard, whose previous contents come back afterwards. Where an input method may take
// typed keys (convert them, hold them back, reorder them), the text is pasted past it; while it holds a
// composition the user has not finished, nothing is inserted at all, since a paste would land in front
// of that composition or end it. It can also revise its last insertion: Shift+Left selects it and the
// new text is typed over the selection.
//
// Insertions and clipboard restores run one at a time, in the order they were asked for, each to
// its end before the next starts; none runs an event loop, so nothing else of the caller's runs in
// the middle of one. Calls block their thread until their insertion is done. Across processes the
// display's insertion lock keeps them apart: it is held from the start of an insertion until the
// clipboard it took has been given back, and an insertion that cannot get it in time reports so.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/Insertion/ClipboardAccessing.hpp"
#include "Desktop/DelayedExecutor.hpp"
#include "Desktop/FrontmostAppDetecting.hpp"
#include "Desktop/InputMethods/InputMethodProbing.hpp"
#include "Desktop/Insertion/InsertionLock.hpp"
#include "Desktop/Insertion/KeyboardPosting.hpp"
#include "Desktop/Insertion/TextInjecting.hpp"

namespace sorvano {

/// What the injection service works with; each default is the real thing.
struct TextInjectionCollaborators {
    /// Default: XTest on $DISPLAY.
    std::shared_ptr<KeyboardPosting> keyboard;
    /// Default: the system clipboard.
    std::shared_ptr<ClipboardAccessing> clipboard;
    /// Default: a timer on the GUI thread's event loop.
    DelayedExecutor delayedExecutor;
    /// How long a paste waits for the target to fetch the text before it counts as failed.
    std::chrono::milliseconds fetchLimit{3000};
    /// The clipboard is given back this long after the target fetched the text (a target may ask
    /// more than once, in several formats).
    std::chrono::milliseconds restoreDelay{300};
    /// The primary selection, which xterm and its kin paste (on Shift+Insert). Default: PRIMARY.
    std::shared_ptr<ClipboardAccessing> primarySelection;
    /// Default: the lock of $DISPLAY.
    std::shared_ptr<InsertionLock> insertionLock;
    /// How long an insertion waits for another program's insertion on the display to end: longer
    /// than a long dictation takes to type.
    std::chrono::milliseconds insertionWaitLimit{10000};
    /// Default: the input methods running for $DISPLAY.
    std::shared_ptr<InputMethodProbing> inputMethods;
};

/// How the last insertion ended, for callers that tell the user (the command-line tool).
struct InsertionReport {
    /// User-perceived characters of the text (with its leading space) that went out: whose keys were
    /// sent, or that the window fetched as a paste; and how many it had. Keys sent are not keys the
    /// field took: only the field tells that.
    size_t arrivedCharacters = 0;
    size_t totalCharacters = 0;
    /// Why not all of it arrived; empty when it did.
    std::string problem;
};

class TextInjectionService final : public TextInjecting, public std::enable_shared_from_this<TextInjectionService> {
public:
    using Collaborators = TextInjectionCollaborators;

    /// Create through `create`: the clipboard restore holds the service weakly.
    static std::shared_ptr<TextInjectionService> create(std::shared_ptr<FrontmostAppDetecting> appDetector,
                                                        Collaborators collaborators = {});

    bool inject(const std::string& text, const std::optional<std::string>& textBeforeCaret = std::nullopt) override;
    bool replaceLastInjection(int64_t oldLength, const std::string& newText) override;
    void resetSession() override;
    std::string lastProblem() const override { return lastReport_.problem; }
    std::optional<PartSent> lastPartSent() const override;
    bool compositionEndedSince(std::chrono::steady_clock::time_point since) override;

    std::optional<InjectionMethod> lastUsedMethod() const { return lastUsedMethod_; }
    const InsertionReport& lastReport() const { return lastReport_; }

private:
    TextInjectionService(std::shared_ptr<FrontmostAppDetecting> appDetector, Collaborators collaborators);

    /// Waits for its turn in the order of asking; the next in line goes when it ends.
    class Turn;
    /// A selection the paste road takes, and what it gives back afterwards.
    struct Selection {
        std::shared_ptr<ClipboardAccessing> access;
        uint64_t generation = 0;
        std::shared_ptr<CancellableWork> pendingRestore;
        /// What the selection held before the first paste of a burst; none while nothing is saved.
        std::optional<ClipboardContents> original;
    };

    /// Takes the display's insertion lock (kept while a restore is pending); false, with the report
    /// saying why, when another program's insertion did not end in time.
    bool holdDisplay(size_t characters);
    /// Lets go of the display unless a selection still has to be given back.
    void releaseDisplayWhenDone();
    /// The text as it goes into the session: after one space where the text before the caret (the
    /// session's own where the caller did not read it) and it meet between words written with spaces.
    std::string prepareTextForCurrentSession(const std::string& text,
                                             const std::optional<std::string>& textBeforeCaret) const;
    bool replaceHoldingDisplay(int64_t oldLength, const std::string& newText);
    /// Types the text and pastes whatever typing did not deliver; pastes it all where an input method
    /// may take the keys.
    bool typeOrPaste(const std::string& text);
    /// Pastes the whole text, reporting it as arrived when the window took it.
    bool pasteWhole(const std::string& text);
    PasteKeys pasteKeysForFrontmostApp() const;
    bool injectViaClipboardPaste(const std::string& text);
    /// Whether the application of `target`, where the paste keys went, fetched the text from one of
    /// the selections within the fetch limit.
    bool waitUntilAnyFetched(const std::vector<Selection*>& taken, WindowId target) const;
    void restoreClipboard(Selection& selection, uint64_t generation);

    std::shared_ptr<FrontmostAppDetecting> appDetector_;
    std::shared_ptr<KeyboardPosting> keyboard_;
    std::shared_ptr<InputMethodProbing> inputMethods_;
    DelayedExecutor delayedExecutor_;
    std::chrono::milliseconds fetchLimit_;
    std::chrono::milliseconds restoreDelay_;
    std::shared_ptr<InsertionLock> insertionLock_;
    std::chrono::milliseconds insertionWaitLimit_;

    std::optional<InjectionMethod> lastUsedMethod_;
    InsertionReport lastReport_;
    /// What the session's insertions typed, one after the other, as the field holds it: what the next
    /// one goes after unless the caller read what is before the caret. A replacement takes the place
    /// of as much of it as it selected.
    std::string sessionText_;

    std::mutex queueLock_;
    std::condition_variable queueMoved_;
    uint64_t nextTicket_ = 0;
    uint64_t servingTicket_ = 0;

    /// Guards both selections' generations, pending restores and saved contents.
    std::mutex clipboardStateLock_;
    Selection clipboard_;
    Selection primary_;
};

}  // namespace sorvano
