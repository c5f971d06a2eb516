#include "Desktop/Insertion/TextInjectionService.hpp"

#include <algorithm>
#include <vector>

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/InputMethods/InputMethods.hpp"
#include "Desktop/Insertion/QtSelections.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "Desktop/Insertion/X11Clipboard.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Logger.hpp"
#include "Shared/WordSpacing.hpp"

namespace sorvano {
namespace {
constexpr const char* tag = "TextInjection";

/// Why keys could not go on, in the user's words.
std::string keysStopped(TypingStop stop) {
    switch (stop) {
    case TypingStop::noTarget: return "no window has the keyboard focus";
    case TypingStop::targetLost: return "the focus left the window the text was meant for";
    case TypingStop::keyboardBusy: return "keys the user held or pressed kept typing from going on";
    case TypingStop::keyboardGrabbed: return "another program has the keyboard (an open menu or a locked screen)";
    case TypingStop::menuOpen: return "a menu is open in the window the text was meant for";
    case TypingStop::menuUnknown:
        return "the window the text was meant for did not say in time, over the accessibility bus, whether a menu "
               "is open in it";
    case TypingStop::keyboardGrabbedByThisProgram: return "Sorvano's own panel or menu is open and has the keyboard";
    case TypingStop::compositionShown: return compositionShownProblem;
    case TypingStop::userClicked: return "the user clicked while the text was typed";
    case TypingStop::modifiersHeld:
    case TypingStop::popupOpen:
    case TypingStop::failed: break;
    }
    return "the paste keys could not be sent";
}
}  // namespace

std::shared_ptr<TextInjectionService> TextInjectionService::create(std::shared_ptr<FrontmostAppDetecting> appDetector,
                                                                   Collaborators collaborators) {
    return std::shared_ptr<TextInjectionService>(
        new TextInjectionService(std::move(appDetector), std::move(collaborators)));
}

TextInjectionService::TextInjectionService(std::shared_ptr<FrontmostAppDetecting> appDetector,
                                           Collaborators collaborators)
    : appDetector_(std::move(appDetector)),
      keyboard_(collaborators.keyboard ? std::move(collaborators.keyboard) : std::make_shared<X11Keyboard>()),
      inputMethods_(collaborators.inputMethods ? std::move(collaborators.inputMethods)
                                               : std::make_shared<InputMethods>()),
      delayedExecutor_(collaborators.delayedExecutor ? std::move(collaborators.delayedExecutor)
                                                     : qtDelayedExecutor()),
      fetchLimit_(collaborators.fetchLimit),
      restoreDelay_(collaborators.restoreDelay),
      insertionLock_(collaborators.insertionLock ? std::move(collaborators.insertionLock)
                                                 : std::make_shared<InsertionLock>()),
      insertionWaitLimit_(collaborators.insertionWaitLimit) {
    keyboard_->useInputMethods(inputMethods_);
    // The paste saves the user's copy on the caller's thread, which in the application is the GUI
    // thread: a copy made in one of its own windows is read from Qt there.
    readQtSelectionsInPlace();
    clipboard_.access = collaborators.clipboard ? std::move(collaborators.clipboard) : std::make_shared<X11Clipboard>();
    primary_.access = collaborators.primarySelection
                          ? std::move(collaborators.primarySelection)
                          : std::make_shared<X11Clipboard>(std::string(), std::chrono::milliseconds(2000), "PRIMARY");
}

class TextInjectionService::Turn {
public:
    explicit Turn(TextInjectionService& service) : service_(service) {
        std::unique_lock lock(service_.queueLock_);
        const uint64_t ticket = service_.nextTicket_++;
        service_.queueMoved_.wait(lock, [&] { return service_.servingTicket_ == ticket; });
    }
    ~Turn() {
        std::lock_guard lock(service_.queueLock_);
        ++service_.servingTicket_;
        service_.queueMoved_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    TextInjectionService& service_;
};

void TextInjectionService::resetSession() {
    Turn turn(*this);
    sessionText_.clear();
}

bool TextInjectionService::compositionEndedSince(std::chrono::steady_clock::time_point since) {
    return inputMethods_->compositionEndedSince(since);
}

std::string TextInjectionService::prepareTextForCurrentSession(const std::string& text,
                                                              const std::optional<std::string>& textBeforeCaret) const {
    // A new session's first text goes as it is given: the caller parts it from the word before.
    if (sessionText_.empty()) return text;
    return needsSpaceBetween(textBeforeCaret.value_or(sessionText_), text) ? " " + text : text;
}

bool TextInjectionService::holdDisplay(size_t characters) {
    lastReport_ = {0, characters, {}};
    if (insertionLock_->acquire(insertionWaitLimit_)) return true;
    lastReport_.problem = insertionLock_->problem();
    Log::error(tag, "Nothing inserted: " + lastReport_.problem);
    return false;
}

void TextInjectionService::releaseDisplayWhenDone() {
    std::lock_guard lock(clipboardStateLock_);
    if (!clipboard_.original && !primary_.original) insertionLock_->release();
}

bool TextInjectionService::inject(const std::string& text, const std::optional<std::string>& textBeforeCaret) {
    Turn turn(*this);
    if (text.empty()) {
        // Nothing typed is no insertion: callers would record one that never happened.
        lastReport_ = {0, 0, "nothing to insert"};
        return false;
    }
    const std::string prepared = prepareTextForCurrentSession(text, textBeforeCaret);
    if (!holdDisplay(characterCount(prepared))) return false;
    bool inserted = false;
    if (!keyboard_->available()) {
        Log::warning(tag, "No synthetic keyboard input (XTest) — falling back to clipboard paste");
        inserted = pasteWhole(prepared);
    } else {
        inserted = typeOrPaste(prepared);
    }
    if (inserted) sessionText_ += prepared;
    releaseDisplayWhenDone();
    return inserted;
}

std::optional<PartSent> TextInjectionService::lastPartSent() const {
    if (lastReport_.problem.empty() || lastReport_.arrivedCharacters == 0 ||
        lastReport_.arrivedCharacters >= lastReport_.totalCharacters)
        return std::nullopt;
    return PartSent{lastReport_.arrivedCharacters, lastReport_.totalCharacters};
}

bool TextInjectionService::pasteWhole(const std::string& text) {
    if (!injectViaClipboardPaste(text)) return false;
    lastUsedMethod_ = InjectionMethod::clipboard;
    lastReport_.arrivedCharacters = lastReport_.totalCharacters;
    return true;
}

bool TextInjectionService::typeOrPaste(const std::string& text) {
    const size_t characters = characterCount(text);
    lastReport_ = {0, characters, {}};
    if (const auto taker = inputMethods_->keyTaker()) {
        // The input method would make its own text of the keys, or let them through out of order;
        // a paste goes past it.
        Log::info(tag, "Typed keys would go through " + *taker + "; pasting " + std::to_string(characters) +
                           " chars instead");
        return pasteWhole(text);
    }
    Log::info(tag, "Injecting " + std::to_string(characters) + " chars via XTest typing");
    const TypingResult typed = keyboard_->type(text);
    if (typed.succeeded) {
        Log::info(tag, "XTest typing succeeded");
        lastUsedMethod_ = InjectionMethod::cgEventTyping;
        lastReport_.arrivedCharacters = characters;
        return true;
    }
    if (typed.stop != TypingStop::failed && typed.stop != TypingStop::modifiersHeld &&
        typed.stop != TypingStop::popupOpen) {
        // The rest would reach another window or a grab, pasted as much as typed: it is not sent.
        lastReport_.arrivedCharacters = characterCount(text.substr(0, std::min(typed.typedBytes, text.size())));
        lastReport_.problem = keysStopped(typed.stop);
        Log::error(tag, "XTest typing stopped after " + std::to_string(lastReport_.arrivedCharacters) + " of " +
                            std::to_string(characters) + " chars: " + lastReport_.problem);
        if (lastReport_.arrivedCharacters > 0) lastUsedMethod_ = InjectionMethod::cgEventTyping;
        return false;
    }
    if (typed.stop == TypingStop::modifiersHeld)
        Log::info(tag, "The user holds a modifier, which typed keys would carry — pasting the rest");
    else if (typed.stop == TypingStop::popupOpen)
        Log::info(tag, "A popup of the window holds the keyboard, which typed letters could run — pasting the rest");
    else
        Log::warning(tag, "XTest typing failed — falling back to clipboard paste");
    // What was typed stays in the field: only the rest is pasted, so nothing appears twice.
    const std::string rest = text.substr(std::min(typed.typedBytes, text.size()));
    if (rest.empty()) {
        lastUsedMethod_ = InjectionMethod::cgEventTyping;
        lastReport_.arrivedCharacters = characters;
        return true;
    }
    if (!injectViaClipboardPaste(rest)) {
        lastReport_.arrivedCharacters = characters - characterCount(rest);
        // Typing that delivered nothing left no rest: the whole text was the paste.
        if (lastReport_.arrivedCharacters > 0) lastReport_.problem = "the rest could not be pasted: " + lastReport_.problem;
        return false;
    }
    lastUsedMethod_ = InjectionMethod::clipboard;
    lastReport_.arrivedCharacters = characters;
    return true;
}

PasteKeys TextInjectionService::pasteKeysForFrontmostApp() const {
    const auto app = appDetector_ ? appDetector_->currentFrontmostApp() : std::nullopt;
    if (!app || !app->isTerminal) return PasteKeys::ctrlV;
    return FrontmostAppDetector::pastesPrimarySelection(app->bundleIdentifier) ? PasteKeys::shiftInsert
                                                                               : PasteKeys::ctrlShiftV;
}

bool TextInjectionService::injectViaClipboardPaste(const std::string& text) {
    const PasteKeys keys = pasteKeysForFrontmostApp();
    // xterm and its kin paste the primary selection on Shift+Insert, or the clipboard when told to:
    // both hold the text, so whichever the terminal asks for is the text.
    std::vector<Selection*> taken{&clipboard_};
    if (keys == PasteKeys::shiftInsert) taken.insert(taken.begin(), &primary_);
    // Keys that could not reach the window (a grab that does not end) are never sent: the user's
    // selections are not taken for them even for a moment.
    if (const auto stop = keyboard_->waitUntilKeysReachTheWindow()) {
        lastReport_.problem = keysStopped(*stop);
        Log::error(tag, "Paste shortcut could not be posted: " + lastReport_.problem);
        return false;
    }

    // What the user had must be known before it is replaced, or it could never come back. A
    // selection saved by an earlier paste of the burst keeps what it saved.
    std::vector<std::optional<ClipboardContents>> originals(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        {
            std::lock_guard lock(clipboardStateLock_);
            if (taken[i]->original) continue;
        }
        originals[i] = taken[i]->access->read();
        if (!originals[i]) {
            const std::string selection = taken[i] == &primary_ ? "primary selection" : "clipboard";
            lastReport_.problem = "the " + selection + "'s owner did not answer";
            Log::error(tag, "The " + selection + "'s owner did not answer; nothing pasted, it is left as it is");
            return false;
        }
    }
    // Kept apart from this program from now on: should it end before the restore, the user's copy
    // comes back all the same.
    for (size_t i = 0; i < taken.size(); ++i)
        if (originals[i]) taken[i]->access->keepUntilGivenBack(*originals[i]);
    std::vector<uint64_t> generations;
    {
        std::lock_guard lock(clipboardStateLock_);
        for (size_t i = 0; i < taken.size(); ++i) {
            Selection& selection = *taken[i];
            if (selection.pendingRestore) selection.pendingRestore->cancel();
            selection.pendingRestore.reset();
            if (originals[i]) selection.original = std::move(*originals[i]);
            generations.push_back(++selection.generation);
        }
    }

    bool pasted = false;
    if (!std::all_of(taken.begin(), taken.end(), [&](Selection* s) { return s->access->writeText(text); })) {
        // The shortcut would paste whatever the selection holds instead.
        lastReport_.problem = "the clipboard could not be taken";
        Log::error(tag, "Could not take the clipboard; the paste shortcut was not posted");
    } else {
        Log::info(tag, "Injecting " + std::to_string(characterCount(text)) + " chars via clipboard paste (" +
                           (keys == PasteKeys::ctrlShiftV    ? "Ctrl+Shift+V"
                            : keys == PasteKeys::shiftInsert ? "Shift+Insert"
                                                             : "Ctrl+V") +
                           ")");
        const PasteKeysSent sent = keyboard_->pasteShortcut(keys);
        if (!sent.target) {
            lastReport_.problem = keysStopped(sent.stop);
            Log::error(tag, "Paste shortcut could not be posted: " + lastReport_.problem);
        } else if (!waitUntilAnyFetched(taken, *sent.target)) {
            // Writing the clipboard again (a next paste, the restore) before the target has fetched
            // this text would hand it the wrong words. It is reported as not inserted, so nothing may
            // land when the target asks later: neither this text nor the user's contents given back.
            for (Selection* selection : taken) selection->access->abandonPaste(*sent.target);
            lastReport_.problem = sent.throughPopup
                                      ? "a popup open in the window the text was meant for took the paste keys, and "
                                        "nothing was pasted"
                                      : "the focused application did not take the pasted text";
            Log::error(tag, "Not pasted: " + lastReport_.problem);
        } else {
            pasted = true;
            keyboard_->pasteFetched();
        }
    }

    std::weak_ptr<TextInjectionService> weak = weak_from_this();
    for (size_t i = 0; i < taken.size(); ++i) {
        const bool primary = taken[i] == &primary_;
        const uint64_t generation = generations[i];
        auto work = delayedExecutor_(restoreDelay_, [weak, generation, primary] {
            if (auto self = weak.lock()) self->restoreClipboard(primary ? self->primary_ : self->clipboard_, generation);
        });
        std::lock_guard lock(clipboardStateLock_);
        // A later paste may already have moved the generation on; its own restore is the one to keep.
        if (generation == taken[i]->generation) taken[i]->pendingRestore = std::move(work);
    }
    return pasted;
}

bool TextInjectionService::waitUntilAnyFetched(const std::vector<Selection*>& taken, WindowId target) const {
    if (taken.size() == 1) return taken.front()->access->waitUntilFetched(target, fetchLimit_);
    const auto deadline = std::chrono::steady_clock::now() + fetchLimit_;
    for (;;) {
        bool anyHeld = false;
        for (Selection* selection : taken) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Each in turn for a moment: the target asks for one of them, and only once.
            if (selection->access->waitUntilFetched(
                    target, std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(20))))
                return true;
            anyHeld = anyHeld || selection->access->holdsLastWrite();
        }
        if (!anyHeld || std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void TextInjectionService::restoreClipboard(Selection& selection, uint64_t generation) {
    Turn turn(*this);
    std::optional<ClipboardContents> original;
    {
        std::lock_guard lock(clipboardStateLock_);
        if (generation != selection.generation) return;
        original = std::move(selection.original);
        selection.original.reset();
        selection.pendingRestore.reset();
    }
    const std::string name = &selection == &primary_ ? "Primary selection" : "Clipboard";
    // Someone copied something since our paste: theirs is newer than what we saved.
    if (!selection.access->holdsLastWrite()) {
        Log::info(tag, name + " changed since the paste; not restored");
    } else if (!selection.access->write(original ? *original : ClipboardContents{})) {
        Log::error(tag, name + " could not be given back");
    } else {
        Log::info(tag, name + " restored");
    }
    releaseDisplayWhenDone();
}

bool TextInjectionService::replaceLastInjection(int64_t oldLength, const std::string& newText) {
    Turn turn(*this);
    if (newText.empty()) {
        lastReport_ = {0, 0, "nothing to insert"};
        return false;
    }
    if (!holdDisplay(characterCount(newText))) return false;
    const bool replaced = replaceHoldingDisplay(oldLength, newText);
    releaseDisplayWhenDone();
    return replaced;
}

bool TextInjectionService::replaceHoldingDisplay(int64_t oldLength, const std::string& newText) {
    if (!keyboard_->available()) {
        lastReport_.problem = "no synthetic keyboard input to select the previous text with";
        // Without keys the old text cannot be selected: the caller decides what to do with the new one.
        Log::warning(tag, "replaceLastInjection needs synthetic keyboard input (XTest); nothing replaced");
        return false;
    }
    if (oldLength >= 1) {
        Log::info(tag, "Selecting " + std::to_string(oldLength) + " chars with Shift+Left");
        if (!keyboard_->selectLeft(oldLength)) {
            // Typing now would add to the old text instead of replacing it.
            Log::error(tag, "Selecting the previous insertion failed; nothing replaced");
            lastReport_.problem = "the previous text could not be selected";
            return false;
        }
    }
    Log::info(tag, "Replacing selection with " + std::to_string(characterCount(newText)) + " chars");
    if (!typeOrPaste(newText)) return false;
    const size_t typed = graphemeCount(sessionText_);
    const size_t replaced = std::min(typed, size_t(std::max<int64_t>(oldLength, 0)));
    sessionText_ = prefixGraphemes(sessionText_, typed - replaced) + newText;
    return true;
}

}  // namespace sorvano
