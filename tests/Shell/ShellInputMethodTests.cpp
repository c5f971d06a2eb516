// Dictations through the tray application into a GTK field where the user composes through an input
// method: "ni hao" in fcitx5's Pinyin, shown with its list of candidates or, without fcitx5's own
// windows, in the field alone, or "にほんご" in ibus's Anthy, shown in the field alone. Held with Shift +
// Caps Lock, which leaves the composition alone, the composition outlives the dictation, which goes
// into the history and not into the field: a paste there would land in front of what they are
// composing, or end it unfinished. Held with a registered key (Control + Alt + D), whose grab takes
// the focus from the field as it fires and so ends the composition (Anthy drops it, fcitx5 commits it
// as typed), the dictation goes into the history too, not beside what the grab left.

#include <gtest/gtest.h>

#include "ShellProgramRig.hpp"

#include "../Desktop/InputMethodFrameworks.hpp"

namespace sorvano {
namespace {

enum class Framework { fcitx5, fcitx5WithoutItsWindows, ibus };

struct ComposingRow {
    const char* name;
    Framework framework;
    std::vector<KeySym> keys;
    /// What the field shows composed, and what Return commits of it.
    std::string composed;
    std::string committed;
    /// Held with Control + Alt + D: what the field holds once its grab ended the composition. None:
    /// held with Shift + Caps Lock.
    std::optional<std::string> grabLeaves{};
};

const std::vector<KeySym> nihao{XK_n, XK_i, XK_h, XK_a, XK_o};
const std::vector<KeySym> nihongo{XK_n, XK_i, XK_h, XK_o, XK_n, XK_g, XK_o};

const ComposingRow composingRows[] = {
    {"Fcitx5Pinyin", Framework::fcitx5, nihao, "ni hao", "nihao"},
    // No window of candidates shows: only the framework can tell of the composition.
    {"Fcitx5PinyinInline", Framework::fcitx5WithoutItsWindows, nihao, "ni hao", "nihao"},
    {"IbusAnthyInline", Framework::ibus, nihongo, "にほんご", "にほんご"},
    {"Fcitx5PinyinControlAltD", Framework::fcitx5, nihao, "ni hao", "nihao", "ni hao"},
    {"IbusAnthyInlineControlAltD", Framework::ibus, nihongo, "にほんご", "にほんご", ""},
};

void PrintTo(const ComposingRow& row, std::ostream* out) { *out << row.name; }

class ShellInputMethods : public ShellDictationBase, public ::testing::WithParamInterface<ComposingRow> {};

// Held with a phrase spoken, or with nothing said (which the recognition may still make words of): the
// composition is still there once the dictation has ended, and Return then commits it as it was, with
// nothing of the dictation beside it.
TEST_P(ShellInputMethods, TheUsersCompositionOutlivesTheDictation) {
    const ComposingRow& row = GetParam();
    std::unique_ptr<test::Fcitx5> fcitx;
    std::unique_ptr<test::IbusDaemon> ibus;
    if (row.framework == Framework::ibus) {
        SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
        SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/anthy.xml", "ibus-anthy"}}));
        ibus = std::make_unique<test::IbusDaemon>(x.display(), test::IbusDaemon::Panel::gtk);
        ASSERT_TRUE(ibus->available()) << ibus->unavailableReason();
        // The application finds ibus where its clients do.
        extraEnvironment.push_back({"IBUS_ADDRESS", ibus->address()});
    } else {
        SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
        test::Fcitx5::Options options;
        options.ownWindows = row.framework == Framework::fcitx5;
        fcitx = std::make_unique<test::Fcitx5>(x.display(), options);
        ASSERT_TRUE(fcitx->available()) << fcitx->unavailableReason();
        // The application finds fcitx5 on the session bus, as in the user's session.
        for (const auto& [key, value] : fcitx->environment())
            if (key == "DBUS_SESSION_BUS_ADDRESS") extraEnvironment.push_back({key, value});
    }
    const test::InputMethodFramework& framework =
        ibus ? static_cast<const test::InputMethodFramework&>(*ibus) : *fcitx;
    if (row.grabLeaves) storeHotKey(controlAltD);
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    // Each framework tells of compositions as they change: the application follows it before the
    // user's window.
    const std::string following =
        std::string("Following what ") + (ibus ? "ibus" : "fcitx5") + " tells of compositions";
    ASSERT_TRUE(eventually([&] { return count(log, following) > 0; })) << logTail();
    const char* refused = "an input method shows an unfinished composition in the window the text was meant for";
    for (const bool spoken : {true, false}) {
        SCOPED_TRACE(spoken ? "a phrase spoken" : "nothing said");
        const std::string contextBefore = ibus ? ibus->focusedContext() : "";
        test::GtkField field(x.display(), {}, framework.windowEnvironment());
        ASSERT_TRUE(field.ready()) << field.log();
        ASSERT_TRUE(eventually([&] {
            if (fcitx) return fcitx->use("pinyin") && fcitx->activate() && fcitx->state() == 2;
            // The engine is the field's own input context's once the daemon says it is in use.
            const std::string now = ibus->focusedContext();
            return !now.empty() && now != contextBefore && ibus->useEngine("anthy");
        })) << framework.log();
        const auto compose = [&] {
            for (const KeySym key : row.keys) user.tap(key);
            return eventually([&] { return field.composition() == row.composed; });
        };
        ASSERT_TRUE(compose()) << field.log();
        const size_t entries = historyTexts().size();
        const size_t refusals = count(log, refused);
        const size_t silences = count(log, "No final result available on stop");
        ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
        if (row.grabLeaves) {
            pressHotKey(user, controlAltD);
        } else {
            user.pressRepeating(XK_Shift_L);
            user.pressRepeating(XK_Caps_Lock);
        }
        ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
        if (row.grabLeaves) {
            ASSERT_TRUE(eventually([&] { return field.composition().empty() && field.text() == *row.grabLeaves; }))
                << field.log();
        }
        if (spoken) {
            ASSERT_EQ(pulse.play(phrase), 0);
        }
        if (!row.grabLeaves) user.release(XK_Shift_L);
        user.releaseAll();
        // The dictation's end: its entry in the history, or no words at all.
        ASSERT_TRUE(eventually([&] {
            return historyTexts().size() > entries || (!spoken && count(log, "No final result available on stop") > silences);
        })) << logTail(8000);
        // Words the history got were refused, saying why.
        if (historyTexts().size() > entries) {
            EXPECT_GT(count(log, refused), refusals) << logTail(8000);
        }
        if (row.grabLeaves) {
            // Composed anew and committed, the user's words follow what the grab left, with nothing of the
            // dictation beside it.
            ASSERT_TRUE(compose()) << field.log();
        }
        EXPECT_EQ(field.composition(), row.composed) << field.log() << logTail(8000);
        user.tap(XK_Return);
        EXPECT_TRUE(field.waitForText(row.grabLeaves.value_or("") + row.committed)) << field.log() << logTail(8000);
        // The field tells of the committed text before it tells of its composition's end.
        EXPECT_TRUE(eventually([&] { return field.composition().empty(); })) << field.log();
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Frameworks, ShellInputMethods, ::testing::ValuesIn(composingRows),
                         [](const auto& info) { return std::string(info.param.name); });

class ShellKoreanComposition : public ShellDictationBase {};

// ibus-hangul commits its syllable as it shows it when a registered hot key's grab takes the focus (F5
// here, which the engine does not see before): the syllable is the user's text, and the dictation
// follows it in the field.
TEST_F(ShellKoreanComposition, TheDictationFollowsTheSyllableTheHotKeyCommitted) {
    SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/hangul.xml", "ibus-hangul"}}));
    test::IbusDaemon ibus(x.display(), test::IbusDaemon::Panel::gtk);
    ASSERT_TRUE(ibus.available()) << ibus.unavailableReason();
    extraEnvironment.push_back({"IBUS_ADDRESS", ibus.address()});
    storeHotKey({"F5", 96, 0, {XK_F5}, {}});
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    ASSERT_TRUE(eventually([&] { return count(log, "Following what ibus tells of compositions") > 0; })) << logTail();
    const std::string contextBefore = ibus.focusedContext();
    test::GtkField field(x.display(), {}, ibus.windowEnvironment());
    ASSERT_TRUE(field.ready()) << field.log();
    ASSERT_TRUE(eventually([&] {
        const std::string now = ibus.focusedContext();
        return !now.empty() && now != contextBefore && ibus.useEngine("hangul");
    })) << ibus.log();
    for (const KeySym key : {XK_g, XK_k, XK_s}) user.tap(key);
    ASSERT_TRUE(eventually([&] { return field.composition() == "한"; })) << field.log();
    const size_t entries = historyTexts().size();
    ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
    user.press(XK_F5);
    ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
    ASSERT_TRUE(eventually([&] { return field.composition().empty() && field.text() == "한"; })) << field.log();
    ASSERT_EQ(pulse.play(phrase), 0);
    user.releaseAll();
    ASSERT_TRUE(eventually([&] { return historyTexts().size() > entries; })) << logTail(8000);
    const std::string dictated = historyTexts().front();
    // One space or none before it, as the spacing rule says for text after the caret it could read.
    EXPECT_TRUE(eventually([&] { return field.text() == "한" + dictated || field.text() == "한 " + dictated; }))
        << field.text() << "\n" << logTail(8000);
    EXPECT_EQ(count(log, "an input method shows an unfinished composition"), 0u) << logTail(8000);
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

}  // namespace
}  // namespace sorvano
