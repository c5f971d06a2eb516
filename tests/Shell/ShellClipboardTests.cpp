// What the user copied in another program before a dictation that went in by paste is still theirs once
// the tray application has gone, however it ended: its Quit, SIGTERM, or SIGKILL the moment the paste
// goes out. The clipboard (and the primary selection, which a paste into xterm takes as well) reads back
// with no clipboard manager running, beside one that fetches every clipboard (parcellite), and beside
// one of the clipboard-manager convention, which is handed the copy.

#include <gtest/gtest.h>

#include "ShellProgramRig.hpp"

#include "../Desktop/ClipboardManager.hpp"

namespace sorvano {
namespace {

struct CopiesRow {
    const char* name;  // of its test
    /// Where the dictation goes: a Qt field whose completion list is open (the paste takes the
    /// clipboard), or xterm with the registered hot key's modifiers still held (the paste takes the
    /// primary selection and the clipboard).
    bool intoXterm;
    enum class End { quit, sigterm, sigkillAsThePasteGoesOut } end;
    std::optional<test::ClipboardManager::Kind> manager;
};

class UsersCopies : public ShellDictationBase, public ::testing::WithParamInterface<CopiesRow> {
protected:
    /// How many times the application's log says `line`.
    size_t said(const std::string& line) const {
        const std::string text = test::fileTail(log, 1 << 20);
        size_t found = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
        return found;
    }
    std::optional<std::string> selection(const std::string& name) const {
        return test::clipboardData(x.display(), {}, name);
    }
    /// Chooses the tray menu's last item, Quit Sorvano, as the user does.
    void quitFromTheTray(test::UserKeyboard& user) {
        const auto icon = dockedTrayIcon();
        ASSERT_TRUE(icon.has_value());
        ASSERT_EQ(xdotool("mousemove --window " + std::to_string(icon->id) + " 4 4 click 3"), 0);
        ASSERT_TRUE(eventually([&] { return !visibleWindowsNamed("Sorvano menu").empty(); })) << logTail();
        user.tap(XK_Up);
        user.tap(XK_Return);
    }
};

TEST_P(UsersCopies, OutliveTheApplication) {
    const CopiesRow& row = GetParam();
    SORVANO_REQUIRE_PROGRAM("xclip");
    if (row.intoXterm) SORVANO_REQUIRE_PROGRAM("xterm");
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    std::optional<test::ClipboardManager> manager;
    if (row.manager) {
        manager.emplace(x.display(), *row.manager);
        ASSERT_TRUE(manager->ready()) << manager->log();
    }
    const pid_t clipboard = test::ownClipboard(dir, x.display(), "MYCLIP");
    const pid_t primary = test::ownPrimary(dir, x.display(), "MYPRIMARY");
    ASSERT_TRUE(eventually([&] { return selection("clipboard") == "MYCLIP" && selection("primary") == "MYPRIMARY"; }));

    const HotKey& key = row.intoXterm ? controlAltD : shiftCapsLock;
    storeHotKey(key);
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    std::unique_ptr<test::QtCompletionField> field;
    std::unique_ptr<test::XtermField> xterm;
    if (row.intoXterm) {
        xterm = std::make_unique<test::XtermField>(x.display());
        ASSERT_TRUE(xterm->ready()) << xterm->log();
    } else {
        field = std::make_unique<test::QtCompletionField>(x.display(), 5);
        ASSERT_TRUE(field->ready()) << field->log();
        for (const KeySym typed : {XK_n, XK_e, XK_w, XK_space}) user.tap(typed);
        ASSERT_TRUE(field->waitForPopup("list", true, 1)) << field->log();
    }

    const size_t pastes = said("via clipboard paste");
    const auto restores = [&] { return said("Clipboard restored") + said("Primary selection restored"); };
    const size_t restored = restores();
    const KeySym endsIt = row.intoXterm ? XK_d : XK_Shift_L;
    ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
    pressHotKey(user, key);
    ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
    ASSERT_EQ(pulse.play(phrase), 0);
    user.release(endsIt);
    if (row.end == CopiesRow::End::sigkillAsThePasteGoesOut) {
        ASSERT_TRUE(eventually([&] { return said("via clipboard paste") > pastes; })) << logTail();
        EXPECT_EQ(endWith(app, SIGKILL), 128 + SIGKILL);
    } else {
        // Pasted, and each selection it took given back: the clipboard, and for xterm the primary one.
        const size_t taken = row.intoXterm ? 2 : 1;
        ASSERT_TRUE(eventually([&] { return restores() >= restored + taken; })) << logTail(4000);
        EXPECT_EQ(said("via clipboard paste"), pastes + 1) << logTail(4000);
    }
    user.releaseAll();
    if (row.end == CopiesRow::End::quit) {
        quitFromTheTray(user);
        if (HasFatalFailure()) return;
        const auto status = test::waitForExitOrKill(app, programsProgress());
        std::erase(started, app);
        EXPECT_EQ(status, 0) << logTail();
    } else if (row.end == CopiesRow::End::sigterm) {
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }

    // The application has gone; so has the program the user copied in, whose copies a paste took.
    EXPECT_TRUE(eventually([&] { return selection("clipboard") == "MYCLIP"; }))
        << selection("clipboard").value_or("(nobody serves the clipboard)") << "\n" << logTail();
    EXPECT_TRUE(eventually([&] { return selection("primary") == "MYPRIMARY"; }))
        << selection("primary").value_or("(nobody serves the primary selection)");
    if (row.manager == test::ClipboardManager::Kind::convention)
        EXPECT_TRUE(eventually([&] { return manager->servesTheClipboard(); })) << manager->log();
    test::stopProcess(clipboard);
    test::stopProcess(primary);
}

INSTANTIATE_TEST_SUITE_P(
    ShellClipboard, UsersCopies,
    ::testing::Values(
        CopiesRow{"QuitAfterAPasteIntoAQtCompletionList", false, CopiesRow::End::quit, std::nullopt},
        CopiesRow{"SigtermAfterAPasteIntoXterm", true, CopiesRow::End::sigterm, std::nullopt},
        CopiesRow{"SigkillAsThePasteGoesOutIntoXterm", true, CopiesRow::End::sigkillAsThePasteGoesOut, std::nullopt},
        CopiesRow{"SigtermBesideAManagerThatFetchesEveryClipboard", false, CopiesRow::End::sigterm,
                  test::ClipboardManager::Kind::parcellite},
        CopiesRow{"QuitBesideAManagerOfTheConvention", true, CopiesRow::End::quit,
                  test::ClipboardManager::Kind::convention}),
    [](const ::testing::TestParamInfo<CopiesRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvano
