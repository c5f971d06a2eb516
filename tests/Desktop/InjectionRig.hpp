#pragma once
// What the injection tests on a real X server share: a fixture with the real keyboard, frontmost
// application detector and desktop, a keyboard that stops typing on purpose so that the rest is
// pasted, and the user's own copies made by another client. Include after Qt (it includes Xlib).

#include <QGuiApplication>
#include <QClipboard>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "Desktop/Insertion/X11Clipboard.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"
#include "TestSupport.hpp"
#include "ClipboardManager.hpp"
#include "TypingTargets.hpp"

namespace sorvano {

using test::ownClipboard;
using test::ownPrimary;

inline bool pumpUntilText(test::TestWindow& window, const std::string& expected) {
    return test::pumpUntil([&] { return window.text().text == expected; }, window.progress());
}

/// Selections whose owner's answer is waited for as long as a loaded machine may take to let a
/// clipboard manager that owns the user's clipboard answer (the application gives up after two
/// seconds, and says so).
inline void readPatiently(TextInjectionCollaborators& collaborators, const std::string& display) {
    constexpr auto patience = std::chrono::seconds(60);
    collaborators.clipboard = std::make_shared<X11Clipboard>(display, patience);
    collaborators.primarySelection = std::make_shared<X11Clipboard>(display, patience, "PRIMARY");
}

/// A keyboard that types with the real one up to a point and then reports failure.
class FailingAfter final : public KeyboardPosting {
public:
    FailingAfter(std::shared_ptr<KeyboardPosting> real, size_t characters) : real_(std::move(real)), n_(characters) {}
    bool available() override { return real_->available(); }
    TypingResult type(const std::string& text) override {
        std::string prefix;
        size_t count = 0;
        for (const auto& cluster : graphemeClusters(text))
            if (count++ < n_) prefix += cluster;
        const auto typed = real_->type(prefix);
        return {false, typed.typedBytes};
    }
    PasteKeysSent pasteShortcut(PasteKeys keys) override { return real_->pasteShortcut(keys); }
    bool selectLeft(int64_t count) override { return real_->selectLeft(count); }

private:
    std::shared_ptr<KeyboardPosting> real_;
    size_t n_;
};

class TextInjectionX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.available()) return;
        keyboard = std::make_shared<X11Keyboard>(
            desktop.display(),
            [this](std::chrono::microseconds pause) {
                pauses.push_back(pause);
                if (onPause) onPause(pause);
                if (pause == X11Keyboard::heldKeyPoll && skipHeldKeyWaits) {
                    skipped += pause;
                    return;
                }
                std::this_thread::sleep_for(pause);
            },
            [this] { return std::chrono::steady_clock::now() + skipped; });
        detector = std::make_shared<FrontmostAppDetector>(desktop.display());
    }
    /// `fetchLimit`: how long a paste waits for the window to fetch it (the application's 3 s, after
    /// which a paste is given up on).
    std::shared_ptr<TextInjectionService> service(std::shared_ptr<KeyboardPosting> posting = nullptr,
                                                  DelayedExecutor delays = {},
                                                  std::chrono::milliseconds fetchLimit = std::chrono::seconds(3)) {
        TextInjectionCollaborators collaborators;
        collaborators.keyboard = posting ? posting : keyboard;
        collaborators.delayedExecutor = std::move(delays);
        collaborators.fetchLimit = fetchLimit;
        readPatiently(collaborators, desktop.display());
        return TextInjectionService::create(detector, collaborators);
    }
    std::unique_ptr<test::TestWindow> openField() {
        auto window = desktop.openWindow(test::TestWindow::Options().withTitle("Field").withAppId("org.example.Field"));
        if (!window->waitReady()) ADD_FAILURE() << window->failure();
        return window;
    }

    test::TestDesktop desktop;
    std::vector<std::chrono::microseconds> pauses;
    /// Called at each pause typing makes (between runs, while it waits for a held key), on the
    /// typing thread: where a test's user acts at a chosen moment.
    std::function<void(std::chrono::microseconds)> onPause;
    bool skipHeldKeyWaits = false;
    /// The waits skipped so far, which count as time all the same.
    std::chrono::microseconds skipped{0};
    std::shared_ptr<X11Keyboard> keyboard;
    std::shared_ptr<FrontmostAppDetector> detector;
    test::TempDir dir;
};

inline bool clipboardTextIs(const std::string& text) {
    return test::pumpUntil([&] { return QGuiApplication::clipboard()->text().toStdString() == text; });
}

}  // namespace sorvano
