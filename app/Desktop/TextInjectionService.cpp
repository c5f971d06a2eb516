/*
 * Puts dictated text into the focused window, typing it with synthetic keys and falling back to a
 * clipboard paste when typing is unavailable or fails. Each public operation takes a Turn, a
 * ticket queue that runs callers one at a time in arrival order. A paste saves the user's
 * clipboard once per burst of pastes, tags each paste with a generation number and schedules a
 * delayed restore that runs only for the latest generation and only if the clipboard still holds
 * our text. lastReport_ records how many characters arrived and why it stopped, and
 * lastUsedMethod_ records the method used.
 */
#include "Desktop/TextInjectionService.hpp"

#include "Desktop/TypingRuns.hpp"
#include "Desktop/X11Clipboard.hpp"
#include "Desktop/X11Keyboard.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {
constexpr const char* tag = "TextInjection";
}

// Built only as a shared_ptr because injectViaClipboardPaste schedules its restore through
// weak_from_this.
std::shared_ptr<TextInjectionService> TextInjectionService::create(std::shared_ptr<FrontmostAppDetecting> appDetector,
                                                                   Collaborators collaborators) {
    return std::shared_ptr<TextInjectionService>(
        new TextInjectionService(std::move(appDetector), std::move(collaborators)));
}

// Each collaborator left empty gets the X11 or Qt default.
TextInjectionService::TextInjectionService(std::shared_ptr<FrontmostAppDetecting> appDetector,
                                           Collaborators collaborators)
    : appDetector_(std::move(appDetector)),
      keyboard_(collaborators.keyboard ? std::move(collaborators.keyboard) : std::make_shared<X11Keyboard>()),
      clipboard_(collaborators.clipboard ? std::move(collaborators.clipboard) : std::make_shared<X11Clipboard>()),
      delayedExecutor_(collaborators.delayedExecutor ? std::move(collaborators.delayedExecutor)
                                                     : qtDelayedExecutor()),
      fetchLimit_(collaborators.fetchLimit),
      restoreDelay_(collaborators.restoreDelay) {}

class TextInjectionService::Turn {
public:
    // The ticket is taken under the lock and the caller waits until it is served, so turns run
    // strictly in order of arrival, which a bare mutex does not promise.
    explicit Turn(TextInjectionService& service) : service_(service) {
        std::unique_lock lock(service_.queueLock_);
        const uint64_t ticket = service_.nextTicket_++;
        service_.queueMoved_.wait(lock, [&] { return service_.servingTicket_ == ticket; });
    }
    ~Turn() {
        // Advancing the served ticket wakes every waiter; each one checks whether the new number
        // is its own.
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
    hasInjectedInSession_ = false;
}

std::string TextInjectionService::prepareTextForCurrentSession(const std::string& text) {
    // Every insertion after the first in a session gets a leading space: injecting "hello" then
    // "world" yields "hello" and " world".
    std::string prepared = hasInjectedInSession_ ? " " + text : text;
    hasInjectedInSession_ = true;
    return prepared;
}

bool TextInjectionService::inject(const std::string& text) {
    Turn turn(*this);
    const std::string prepared = prepareTextForCurrentSession(text);
    // Report fields are arrived characters, total characters and problem; nothing has arrived yet.
    lastReport_ = {0, characterCount(prepared), {}};
    if (!keyboard_->available()) {
        Log::warning(tag, "No synthetic keyboard input (XTest) — falling back to clipboard paste");
        if (!injectViaClipboardPaste(prepared)) return false;
        lastUsedMethod_ = InjectionMethod::clipboard;
        lastReport_.arrivedCharacters = lastReport_.totalCharacters;
        return true;
    }
    return typeOrPaste(prepared);
}

bool TextInjectionService::typeOrPaste(const std::string& text) {
    const size_t characters = characterCount(text);
    // Reset again because replaceLastInjection enters here too.
    lastReport_ = {0, characters, {}};
    Log::info(tag, "Injecting " + std::to_string(characters) + " chars via XTest typing");
    const TypingResult typed = keyboard_->type(text);
    if (typed.succeeded) {
        Log::info(tag, "XTest typing succeeded");
        lastUsedMethod_ = InjectionMethod::cgEventTyping;
        lastReport_.arrivedCharacters = characters;
        return true;
    }
    // Typing stopped on purpose (no target, lost target, or keys held), not through a failure.
    if (typed.stop != TypingStop::failed) {
        // The rest would reach another window or a grab, pasted as much as typed: it is not sent.
        lastReport_.arrivedCharacters = characterCount(text.substr(0, std::min(typed.typedBytes, text.size())));
        lastReport_.problem = typed.stop == TypingStop::noTarget     ? "no window has the keyboard focus"
                              : typed.stop == TypingStop::targetLost ? "the focus left the window the text was meant for"
                                                                     : "keys the user held or pressed kept typing from going on";
        Log::error(tag, "XTest typing stopped after " + std::to_string(lastReport_.arrivedCharacters) + " of " +
                            std::to_string(characters) + " chars: " + lastReport_.problem);
        // Nothing arrived leaves the last method as it was.
        if (lastReport_.arrivedCharacters > 0) lastUsedMethod_ = InjectionMethod::cgEventTyping;
        return false;
    }
    Log::warning(tag, "XTest typing failed — falling back to clipboard paste");
    // What was typed stays in the field: only the rest is pasted, so nothing appears twice.
    const std::string rest = text.substr(std::min(typed.typedBytes, text.size()));
    if (rest.empty()) {
        lastUsedMethod_ = InjectionMethod::cgEventTyping;
        lastReport_.arrivedCharacters = characters;
        return true;
    }
    if (!injectViaClipboardPaste(rest)) {
        // Only the typed part arrived: the total minus the rest's characters.
        lastReport_.arrivedCharacters = characters - characterCount(rest);
        lastReport_.problem = "the rest could not be pasted";
        return false;
    }
    lastUsedMethod_ = InjectionMethod::clipboard;
    lastReport_.arrivedCharacters = characters;
    return true;
}

bool TextInjectionService::injectViaClipboardPaste(const std::string& text) {
    // Cancelling the pending restore keeps it from running between pastes of a burst; the original
    // is saved only when none is held, so it stays the user's clipboard and not an earlier paste's
    // text.
    bool firstOfBurst = false;
    {
        std::lock_guard lock(clipboardStateLock_);
        if (pendingClipboardRestore_) pendingClipboardRestore_->cancel();
        pendingClipboardRestore_.reset();
        firstOfBurst = !originalClipboardContents_;
    }
    if (firstOfBurst) {
        // What the user had must be known before it is replaced, or it could never come back.
        auto original = clipboard_->read();
        // Returning before writing leaves the saved original empty, so the next paste tries to
        // save again.
        if (!original) {
            Log::error(tag, "The clipboard's owner did not answer; nothing pasted, the clipboard is left as it is");
            return false;
        }
        std::lock_guard lock(clipboardStateLock_);
        originalClipboardContents_ = std::move(*original);
    }
    uint64_t generation = 0;
    {
        std::lock_guard lock(clipboardStateLock_);
        // The generation names this paste; its restore runs only if no later paste has moved it
        // on.
        generation = ++clipboardGeneration_;
    }
    // A terminal gets Ctrl+Shift+V instead of Ctrl+V.
    const bool terminal = appDetector_ && appDetector_->isFrontmostAppTerminal();
    bool pasted = false;
    if (!clipboard_->writeText(text)) {
        // The shortcut would paste whatever the clipboard holds instead.
        Log::error(tag, "Could not take the clipboard; the paste shortcut was not posted");
    } else {
        Log::info(tag, "Injecting " + std::to_string(characterCount(text)) + " chars via clipboard paste (" +
                           (terminal ? "Ctrl+Shift+V" : "Ctrl+V") + ")");
        if (!keyboard_->pasteShortcut(terminal)) {
            Log::error(tag, "Paste shortcut could not be posted");
        } else if (!clipboard_->waitUntilFetched(fetchLimit_)) {
            // Writing the clipboard again (a next paste, the restore) before the target has fetched
            // this text would hand it the wrong words.
            Log::error(tag, "The focused application did not take the pasted text");
        } else {
            pasted = true;
        }
    }

    // The restore is scheduled on every path once the original is saved, so it still comes back
    // after a failed paste; the weak pointer keeps the delayed task from holding the service
    // alive.
    std::weak_ptr<TextInjectionService> weak = weak_from_this();
    auto work = delayedExecutor_(restoreDelay_, [weak, generation] {
        if (auto self = weak.lock()) self->restoreClipboard(generation);
    });
    std::lock_guard lock(clipboardStateLock_);
    // A later paste may already have moved the generation on; its own restore is the one to keep.
    if (generation == clipboardGeneration_) pendingClipboardRestore_ = std::move(work);
    return pasted;
}

void TextInjectionService::restoreClipboard(uint64_t generation) {
    Turn turn(*this);
    std::optional<ClipboardContents> original;
    {
        std::lock_guard lock(clipboardStateLock_);
        // A later paste owns the restore now; its saved original is left in place for it.
        if (generation != clipboardGeneration_) return;
        original = std::move(originalClipboardContents_);
        // Resetting the moved-from optional makes the next paste save the clipboard afresh.
        originalClipboardContents_.reset();
        pendingClipboardRestore_.reset();
    }
    // Someone copied something since our paste: theirs is newer than what we saved.
    if (!clipboard_->holdsLastWrite()) {
        Log::info(tag, "Clipboard changed since the paste; not restored");
        return;
    }
    // Without a saved original, empty contents are written.
    if (!clipboard_->write(original ? *original : ClipboardContents{})) {
        Log::error(tag, "The clipboard could not be given back");
        return;
    }
    Log::info(tag, "Clipboard restored");
}

bool TextInjectionService::replaceLastInjection(int64_t oldLength, const std::string& newText) {
    // Returns before taking a turn, so nothing is selected or typed.
    if (newText.empty()) return false;
    Turn turn(*this);
    lastReport_ = {0, characterCount(newText), {}};
    if (!keyboard_->available()) {
        lastReport_.problem = "no synthetic keyboard input to select the previous text with";
        // Without keys the old text cannot be selected: the caller decides what to do with the new one.
        Log::warning(tag, "replaceLastInjection needs synthetic keyboard input (XTest); nothing replaced");
        return false;
    }
    // Zero or a negative length selects nothing and types the new text at the cursor; a length of
    // 5 selects the five characters before it.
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
    // Marks the session so the next inject adds its leading space.
    hasInjectedInSession_ = true;
    return typeOrPaste(newText);
}

}  // namespace sorvano
