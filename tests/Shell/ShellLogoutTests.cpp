// The X server ending in the middle of an insertion, as a logout ends it under a dictation: the tray
// application ends by itself, in order, with the dictation in its history. The insertion is held where
// the server goes: the window the text is pasted into never fetches it (the application waits for the
// fetch); the program the user copied in never answers the application's read of what it holds, the
// first step of a paste; or the user holds a key, which typed keys wait for.

#include <gtest/gtest.h>

#include "ShellProgramRig.hpp"

namespace sorvano {
namespace {

/// What the user copied, held by a program that refuses every request for it but a paste's: the
/// application reads what the user had before it takes the clipboard, and that read waits, up to its
/// limit, for an answer that never comes. (Its read of the dictation's context is refused at once.)
class UnansweringCopy {
public:
    explicit UnansweringCopy(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        pastes_ = XInternAtom(display_, "_SORVANO_CLIPBOARD", False);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
    }
    ~UnansweringCopy() {
        if (display_) XCloseDisplay(display_);
    }
    UnansweringCopy(const UnansweringCopy&) = delete;
    UnansweringCopy& operator=(const UnansweringCopy&) = delete;

    bool owns() const { return display_ && XGetSelectionOwner(display_, clipboard_) == window_; }

    /// Whether a paste has asked for the copy (left unanswered); other requests are refused.
    bool pasteAsked() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest) continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            if (request.property == pastes_) {
                asked_ = true;
                continue;
            }
            XEvent refusal{};
            refusal.xselection = {SelectionNotify, 0, True, display_, request.requestor, request.selection,
                                  request.target, None, request.time};
            XSendEvent(display_, request.requestor, False, NoEventMask, &refusal);
            XFlush(display_);
        }
        return asked_;
    }

private:
    Display* display_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None, pastes_ = None;
    bool asked_ = false;
};

struct MidPasteRow {
    const char* name;  // of its test
    enum class Held {
        /// The window's field takes no paste: the application waits for a fetch that never comes.
        forTheWindowToFetch,
        /// The user's copy is never handed over: the application waits to read it.
        forTheUsersCopy,
        /// A key the user holds keeps the typing from starting.
        forAKeyTheUserHolds,
    } held;
};

class ServerEndsMidPaste : public ShellDictationBase, public ::testing::WithParamInterface<MidPasteRow> {};

TEST_P(ServerEndsMidPaste, TheApplicationEndsInOrderWithTheDictationKept) {
    const MidPasteRow& row = GetParam();
    std::optional<UnansweringCopy> copy;
    if (row.held == MidPasteRow::Held::forTheUsersCopy) {
        copy.emplace(x.display());
        ASSERT_TRUE(copy->owns());
    }
    storeHotKey(controlAltD);
    const auto window = notesWindow();
    ASSERT_TRUE(window->waitReady()) << window->failure();
    ASSERT_TRUE(window->setReadOnly(true));
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();

    // Played by a program (a remote desktop's server), whose keys stay down once it has gone: no
    // connection of the test's is left on the server, and no key moves as it ends.
    ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
    ASSERT_EQ(xdotool("keydown ctrl+alt+d"), 0);
    ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
    ASSERT_EQ(pulse.play(phrase), 0);
    if (row.held == MidPasteRow::Held::forAKeyTheUserHolds) {
        ASSERT_EQ(xdotool("keydown a"), 0);
    }
    // Control and Alt, still held, keep the text from being typed: it is pasted.
    ASSERT_EQ(xdotool("keyup d"), 0);
    switch (row.held) {
    case MidPasteRow::Held::forTheWindowToFetch:
        ASSERT_TRUE(window->waitForKey("press", "v")) << logTail();
        break;
    case MidPasteRow::Held::forTheUsersCopy:
        ASSERT_TRUE(eventually([&] { return copy->pasteAsked(); })) << logTail();
        // Its connection goes before the server does; the read it left waits on.
        copy.reset();
        break;
    case MidPasteRow::Held::forAKeyTheUserHolds:
        ASSERT_TRUE(eventually([&] { return logTail().find("via XTest typing") != std::string::npos; }))
            << logTail();
        break;
    }
    x.stop();

    const auto status = test::waitForExitOrKill(app, programsProgress());
    std::erase(started, app);
    ASSERT_TRUE(status.has_value()) << "the application did not end by itself\n" << logTail();
    EXPECT_TRUE(*status == 0 || *status == 1) << "exit status " << *status << "\n" << logTail();
    const auto reports = dir / "data/Sorvano/CrashReports";
    EXPECT_TRUE(!std::filesystem::exists(reports) || std::filesystem::is_empty(reports)) << "a crash report was written";
    const auto history = readWholeFile(dir / "data/Sorvano/history.json").value_or("");
    EXPECT_NE(history.find("brown fox"), std::string::npos) << history << "\n" << logTail();
}

INSTANTIATE_TEST_SUITE_P(ShellLogout, ServerEndsMidPaste,
                         ::testing::Values(MidPasteRow{"WhileTheWindowIsWaitedForToFetchThePaste",
                                                       MidPasteRow::Held::forTheWindowToFetch},
                                           MidPasteRow{"WhileTheUsersCopyIsReadAsThePasteStarts",
                                                       MidPasteRow::Held::forTheUsersCopy},
                                           MidPasteRow{"WhileTheTypingWaitsForAKeyTheUserHolds",
                                                       MidPasteRow::Held::forAKeyTheUserHolds}),
                         [](const ::testing::TestParamInfo<MidPasteRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvano
