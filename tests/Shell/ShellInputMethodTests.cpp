// Dictations through the tray application into a GTK field where the user composes with fcitx5's
// Pinyin: "ni hao" shows, not yet committed, with its list of candidates, while the user holds the
// hot key. Their composition outlives the dictation, which goes into the history and not into the
// field: a paste there would land in front of what they are composing, or end it unfinished.

#include <gtest/gtest.h>

#include "ShellProgramRig.hpp"

#include "../Desktop/InputMethodFrameworks.hpp"

namespace sorvano {
namespace {

class ShellInputMethods : public ShellDictationBase {};

// Held with a phrase spoken, or with nothing said (which the recognition may still make words of):
// "ni hao" is still composed once the dictation has ended, and Return then commits it as typed, with
// nothing of the dictation beside it.
TEST_F(ShellInputMethods, TheUsersCompositionOutlivesTheDictation) {
    SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    test::Fcitx5 fcitx(x.display());
    ASSERT_TRUE(fcitx.available()) << fcitx.unavailableReason();
    // The application finds fcitx5 on the session bus, as in the user's session.
    for (const auto& [key, value] : fcitx.environment())
        if (key == "DBUS_SESSION_BUS_ADDRESS") extraEnvironment.push_back({key, value});
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    const char* refused = "an input method shows an unfinished composition in the window the text was meant for";
    for (const bool spoken : {true, false}) {
        SCOPED_TRACE(spoken ? "a phrase spoken" : "nothing said");
        test::GtkField field(x.display(), {}, fcitx.windowEnvironment());
        ASSERT_TRUE(field.ready()) << field.log();
        ASSERT_TRUE(eventually([&] { return fcitx.use("pinyin") && fcitx.activate() && fcitx.state() == 2; }))
            << fcitx.log();
        for (const KeySym key : {XK_n, XK_i, XK_h, XK_a, XK_o}) user.tap(key);
        ASSERT_TRUE(eventually([&] { return field.composition() == "ni hao"; })) << field.log();
        const size_t entries = historyTexts().size();
        const size_t refusals = count(log, refused);
        const size_t silences = count(log, "No final result available on stop");
        ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
        user.pressRepeating(XK_Shift_L);
        user.pressRepeating(XK_Caps_Lock);
        ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
        if (spoken) {
            ASSERT_EQ(pulse.play(phrase), 0);
        }
        user.release(XK_Shift_L);
        user.releaseAll();
        // The dictation's end: its entry in the history, or no words at all.
        ASSERT_TRUE(eventually([&] {
            return historyTexts().size() > entries || (!spoken && count(log, "No final result available on stop") > silences);
        })) << logTail(8000);
        // Words the history got were refused, saying why.
        if (historyTexts().size() > entries) {
            EXPECT_GT(count(log, refused), refusals) << logTail(8000);
        }
        EXPECT_EQ(field.composition(), "ni hao") << field.log() << logTail(8000);
        user.tap(XK_Return);
        EXPECT_TRUE(field.waitForText("nihao")) << field.log() << logTail(8000);
        // The field tells of the committed text before it tells of its composition's end.
        EXPECT_TRUE(eventually([&] { return field.composition().empty(); })) << field.log();
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

}  // namespace
}  // namespace sorvano
