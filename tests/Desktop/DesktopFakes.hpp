/*
 * Fakes of the keyboard, clipboard, input methods and delayed executor that record each call in
 * public vectors or counters and answer from public fields the test sets beforehand. ManualDelays
 * holds scheduled work until the test calls runAll, so a test can check state before and after
 * delayed steps.
 */
#pragma once
// Test doubles of the desktop's platform facilities, for tests of the services' logic.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/Insertion/ClipboardAccessing.hpp"
#include "Desktop/DelayedExecutor.hpp"
#include "Desktop/InputMethods/InputMethodProbing.hpp"
#include "Desktop/Insertion/KeyboardPosting.hpp"

namespace sorvano::test {

class FakeKeyboard final : public KeyboardPosting {
public:
    bool available() override { return isAvailable; }
    TypingResult type(const std::string& text) override {
        typed.push_back(text);
        // A limit below the text's size reports failure after that many bytes: with failAfterBytes
        // 3, "Hello" gives {false, 3}; a limit at or above the size still succeeds in full.
        if (failAfterBytes && *failAfterBytes < text.size()) return {false, *failAfterBytes};
        return {true, text.size()};
    }
    PasteKeysSent pasteShortcut(PasteKeys keys) override {
        pastes.push_back(keys);
        // A failed paste names no target window, only the stop reason the test chose.
        if (!pasteWorks) return {std::nullopt, pasteStop};
        return {pasteTarget};
    }
    bool selectLeft(int64_t count) override {
        selections.push_back(count);
        return selectWorks;
    }

    bool isAvailable = true;
    bool pasteWorks = true;
    TypingStop pasteStop = TypingStop::failed;
    WindowId pasteTarget = 1;
    bool selectWorks = true;
    std::optional<size_t> failAfterBytes;
    std::vector<std::string> typed;
    std::vector<PasteKeys> pastes;
    std::vector<int64_t> selections;
};

class FakeClipboard final : public ClipboardAccessing {
public:
    std::optional<ClipboardContents> read() override {
        ++reads;
        if (!ownerAnswers) return std::nullopt;
        return contents;
    }
    bool writeText(const std::string& text) override {
        textWrites.push_back(text);
        if (!canTake) return false;
        // Written text becomes a single UTF8_STRING entry of format 8, and the clipboard counts as
        // ours until takeOver.
        contents = {{{"UTF8_STRING", "UTF8_STRING", 8, text}}};
        ours = true;
        return true;
    }
    bool write(const ClipboardContents& restored) override {
        contents = restored;
        ours = true;
        restores.push_back(restored);
        return true;
    }
    // The window and timeout are ignored: the paste counts as fetched only while our last write is
    // still held and fetchWorks is set.
    bool waitUntilFetched(WindowId, std::chrono::milliseconds) override { return ours && fetchWorks; }
    void abandonPaste(WindowId target) override { abandoned.push_back(target); }
    bool holdsLastWrite() override { return ours; }
    /// Another application copies something.
    void takeOver(ClipboardContents theirs) {
        contents = std::move(theirs);
        // Clearing ours makes holdsLastWrite and waitUntilFetched report false from here on.
        ours = false;
    }

    ClipboardContents contents;
    bool ours = false;
    bool fetchWorks = true;
    bool ownerAnswers = true;
    bool canTake = true;
    int reads = 0;
    std::vector<std::string> textWrites;
    std::vector<ClipboardContents> restores;
    std::vector<WindowId> abandoned;
};

/// Input methods that answer what the test set.
class FakeInputMethods final : public InputMethodProbing {
public:
    std::optional<std::string> keyTaker() override {
        ++asked;
        return taker;
    }
    bool compositionHeld() override { return composing; }
    // Never reports a composition as ended.
    bool compositionEndedSince(std::chrono::steady_clock::time_point) override { return false; }
    std::optional<std::string> taker;
    bool composing = false;
    int asked = 0;
};

/// Delayed work that runs only when the test says so.
class ManualDelays {
public:
    struct Item final : CancellableWork {
        void cancel() override { cancelled = true; }
        std::chrono::milliseconds delay{0};
        std::function<void()> work;
        bool cancelled = false;
        bool ran = false;
    };
    DelayedExecutor executor() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            // The item is shared, so a caller that cancels it sets the flag runAll checks.
            auto item = std::make_shared<Item>();
            item->delay = delay;
            item->work = std::move(work);
            items.push_back(item);
            return item;
        };
    }
    /// Runs every item not cancelled, in scheduling order; cancelled ones are skipped as a timer would.
    void runAll() {
        for (auto& item : items)
            if (!item->cancelled && !item->ran) {
                item->ran = true;
                item->work();
            }
    }
    std::vector<std::shared_ptr<Item>> items;
};

}  // namespace sorvano::test
