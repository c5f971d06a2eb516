// What the user copied in another program before a dictation that went in by paste is still theirs once
// the tray application has gone, however it ended: its Quit, SIGTERM, or SIGKILL the moment the paste
// goes out. The clipboard (and the primary selection, which a paste into xterm takes as well) reads back
// with no clipboard manager running, beside one that fetches every clipboard (parcellite), and beside
// one of the clipboard-manager convention, which is handed the copy: every format of it byte for byte,
// those over 64 KiB (which go out in increments) too. So does what the user copied in the application's
// own window, which the application itself serves.

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>


#include <map>
#include <random>
#include <sstream>

#include "AccessibilityBus.hpp"
#include "AccessibleWalk.hpp"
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
    /// What the user copied: a word, copied with xclip, or one of the copies of several formats and
    /// large ones a Qt program makes.
    enum class Copy { word, longText, picture, shortTextBesideLongHtml } copy = Copy::word;
};

/// A PNG picture of noise, which compresses to little: about 190 KB.
std::string noisePicture() {
    QImage image(256, 256, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, random() & 0xffffff);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

std::vector<test::CopiedFormat> formatsOf(CopiesRow::Copy copy) {
    switch (copy) {
    case CopiesRow::Copy::word: return {};
    case CopiesRow::Copy::longText: return {{"text/plain", test::longText(300'000)}};
    case CopiesRow::Copy::picture: return {{"image/png", noisePicture()}};
    case CopiesRow::Copy::shortTextBesideLongHtml:
        return {{"text/plain", "ten bytes!"}, {"text/html", "<p>" + test::longText(100'000) + "</p>"}};
    }
    return {};
}

/// A dictation in the running program, and the clipboard as other programs read it.
class ShellCopies : public ShellDictationBase {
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
    std::map<std::string, std::string> clipboardFormats() const { return test::servedFormats(x.display()); }
    /// Whether the clipboard serves each of `formats` byte for byte; the first that differs is named.
    ::testing::AssertionResult servesWhole(const std::map<std::string, std::string>& formats) const {
        for (const auto& [target, bytes] : formats) {
            const auto served = test::clipboardData(x.display(), target);
            if (served != bytes)
                return ::testing::AssertionFailure()
                       << target << ": " << test::brief(served) << " in place of " << test::brief(bytes);
        }
        return ::testing::AssertionSuccess();
    }
};

class UsersCopies : public ShellCopies, public ::testing::WithParamInterface<CopiesRow> {};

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
    const auto copied = formatsOf(row.copy);
    const pid_t clipboard = copied.empty() ? test::ownClipboard(dir, x.display(), "MYCLIP")
                                           : test::copyFormats(dir, x.display(), copied);
    const pid_t primary = test::ownPrimary(dir, x.display(), "MYPRIMARY");
    ASSERT_TRUE(eventually([&] { return selection("primary") == "MYPRIMARY"; }));
    ASSERT_TRUE(eventually([&] { return clipboardFormats().size() >= std::max<size_t>(copied.size(), 1); }));
    const auto offered = clipboardFormats();
    if (copied.empty()) ASSERT_EQ(selection("clipboard"), "MYCLIP");
    for (const auto& [format, bytes] : copied) {
        const auto served = offered.count(format) ? std::optional(offered.at(format)) : std::nullopt;
        ASSERT_TRUE(served == bytes) << format << ": " << test::brief(served) << " in place of " << test::brief(bytes);
    }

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
        // Served by the keeper, or by the manager once it has fetched it all.
        if (!copied.empty()) EXPECT_TRUE(eventually([&] { return bool(servesWhole(offered)); })) << servesWhole(offered);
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
    if (copied.empty()) {
        EXPECT_TRUE(eventually([&] { return selection("clipboard") == "MYCLIP"; }))
            << selection("clipboard").value_or("(nobody serves the clipboard)") << "\n" << logTail();
    }
    EXPECT_TRUE(eventually([&] { return selection("primary") == "MYPRIMARY"; }))
        << selection("primary").value_or("(nobody serves the primary selection)");
    if (row.manager == test::ClipboardManager::Kind::convention) {
        // Handed over, the keeper gone.
        EXPECT_TRUE(eventually([&] { return manager->servesTheClipboard() && test::keepersOf(x.display()).empty(); }))
            << manager->log();
    }
    test::stopProcess(clipboard);
    if (!copied.empty()) EXPECT_TRUE(servesWhole(offered));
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
                  test::ClipboardManager::Kind::convention},
        CopiesRow{"QuitAfterALongTextBesideAManagerOfTheConvention", true, CopiesRow::End::quit,
                  test::ClipboardManager::Kind::convention, CopiesRow::Copy::longText},
        CopiesRow{"SigtermAfterAPictureBesideAManagerOfTheConvention", false, CopiesRow::End::sigterm,
                  test::ClipboardManager::Kind::convention, CopiesRow::Copy::picture},
        CopiesRow{"QuitAfterAShortTextBesideLongHtmlBesideAManagerOfTheConvention", true, CopiesRow::End::quit,
                  test::ClipboardManager::Kind::convention, CopiesRow::Copy::shortTextBesideLongHtml}),
    [](const ::testing::TestParamInfo<CopiesRow>& info) { return std::string(info.param.name); });

/// The screen's middle of the first element shown of the application of `pid` with `role` whose name
/// begins with `name`, as a screen reader finds it; none while there is none.
std::optional<std::pair<int, int>> accessibleMiddle(pid_t pid, const std::string& role, const std::string& name) {
    using test::taken;
    std::optional<std::pair<int, int>> middle;
    test::walkAccessibleTree(
        pid,
        [&](AtspiAccessible* node, int) {
            AtspiStateSet* states = atspi_accessible_get_state_set(node);
            const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
            if (states) g_object_unref(states);
            if (!showing || taken(atspi_accessible_get_role_name(node, nullptr)) != role ||
                taken(atspi_accessible_get_name(node, nullptr)).rfind(name, 0) != 0)
                return true;
            if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
                if (AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
                    if (box->width > 0 && box->height > 0) middle = {box->x + box->width / 2, box->y + box->height / 2};
                    g_free(box);
                }
                g_object_unref(component);
            }
            return !middle;
        },
        16);
    return middle;
}

// "Copy" of a history entry makes the application itself the clipboard's owner, which answers for it on
// its GUI thread, the thread that inserts. A dictation pasted then goes in all the same; the entry is the
// clipboard's again after it, in every format the application offered it in, and once it has quit.
TEST_F(ShellCopies, AHistoryEntryCopiedInTheApplicationComesBackAfterAPaste) {
    SORVANO_REQUIRE_PROGRAM("xclip");
    test::AccessibilityBus bus(test::servingThisProcess, x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    extraEnvironment.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress()});
    extraEnvironment.push_back({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"});
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const std::string entry = "the entry the user copied, café";
    ASSERT_EQ(test::runCommand("XDG_DATA_HOME='" + (dir / "data").string() + "' '" +
                               test::toolPath("sorvano-history").string() + "' add '" + entry + "' >/dev/null"),
              0);
    storeHotKey(shiftCapsLock);
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    ASSERT_TRUE(bus.waitForApplication(app));
    atspi_init();
    EXPECT_EQ(runToEnd({"--show"}), 0);
    // The history, its entry, then the entry's "Copy", clicked as the user does.
    for (const auto& click : {std::pair{"page tab", std::string("History")}, std::pair{"list item", entry},
                              std::pair{"push button", std::string("Copy")}}) {
        const auto& [role, name] = click;
        std::optional<std::pair<int, int>> at;
        ASSERT_TRUE(eventually([&] { return (at = accessibleMiddle(app, click.first, click.second)).has_value(); }))
            << role << " " << name;
        ASSERT_EQ(xdotool("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) + " click 1"), 0);
    }
    ASSERT_TRUE(eventually([&] { return selection("clipboard") == entry; })) << logTail();
    const auto offered = clipboardFormats();

    test::QtCompletionField field(x.display(), 5);
    ASSERT_TRUE(field.ready()) << field.log();
    for (const KeySym typed : {XK_n, XK_e, XK_w, XK_space}) user.tap(typed);
    ASSERT_TRUE(field.waitForPopup("list", true, 1)) << field.log();
    const size_t restored = said("Clipboard restored");
    ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
    pressHotKey(user, shiftCapsLock);
    ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
    ASSERT_EQ(pulse.play(phrase), 0);
    user.release(XK_Shift_L);
    ASSERT_TRUE(eventually([&] { return said("Clipboard restored") > restored || said("owner did not answer") > 0; }))
        << logTail(4000);
    ASSERT_EQ(said("owner did not answer"), 0u) << logTail(4000);
    EXPECT_EQ(said("Not pasted"), 0u) << logTail(4000);
    EXPECT_TRUE(eventually([&] { return bool(servesWhole(offered)); })) << servesWhole(offered);
    user.releaseAll();

    quitFromTheTray(user);
    if (HasFatalFailure()) return;
    EXPECT_EQ(test::waitForExitOrKill(app, programsProgress()), 0) << logTail();
    std::erase(started, app);
    EXPECT_TRUE(servesWhole(offered));
    EXPECT_EQ(clipboardFormats(), offered);
}

}  // namespace
}  // namespace sorvano
