// The tray application runs for days, one dictation after another: each leaves it holding as many
// open files and threads as it found, typed or pasted, beside an accessibility bus that is asked
// before every run of keys whether a menu is open.

#include <gtest/gtest.h>

#include <QThreadPool>
#include <glib.h>

#include "AccessibilityBus.hpp"
#include "HeldResources.hpp"
#include "ShellProgramRig.hpp"

namespace sorvano {
namespace {

using ShellDictationsInARow = ShellDictationBase;

TEST_F(ShellDictationsInARow, LeaveOpenFilesAndThreadsAsTheyFoundThem) {
    SORVANO_REQUIRE_PROGRAM("xterm");
    // Announced on the display's root window, where the program finds it.
    test::AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    storeHotKey(controlAltD);
    test::XtermField xterm(x.display());
    ASSERT_TRUE(xterm.ready()) << xterm.log();
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();

    const auto times = [](const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    const auto said = [&](const std::string& line) { return times(test::fileTail(log, 1 << 20), line); };
    // A paste into xterm takes the primary selection and the clipboard, and gives both back.
    const auto everyPasteGivenBack = [&] {
        return said("Clipboard restored") + said("Primary selection restored") == 2 * said("via clipboard paste");
    };

    // The first few open what the application keeps from then on (its connections, its threads).
    constexpr size_t warmUp = 4;
    constexpr size_t dictations = 16;
    test::HeldResources afterWarmUp;
    for (size_t i = 1; i <= dictations; ++i) {
        // Control and Alt held until the text is in: pasted past them; let go of at once: typed.
        const bool heldThrough = i % 2 == 0;
        SCOPED_TRACE("dictation " + std::to_string(i) + (heldThrough ? ", the modifiers held through" : ""));
        ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
        pressHotKey(user, controlAltD);
        ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
        ASSERT_EQ(pulse.play(phrase), 0);
        user.release(XK_d);
        if (!heldThrough) user.releaseAll();
        // In, given back, and the cue that ends the recording played to its end.
        const bool done = eventually([&] {
            return times(xterm.text(), "brown fox") == i && everyPasteGivenBack() && pulse.clientsPlaying(0);
        });
        user.releaseAll();
        ASSERT_TRUE(done) << xterm.text() << "\n" << logTail(4000);
        if (i == warmUp) afterWarmUp = test::heldBy(app);
    }
    EXPECT_GT(said("via XTest typing"), 0u) << logTail(4000);
    EXPECT_GT(said("via clipboard paste"), 0u) << logTail(4000);
    // GLib's pool sets the bus connections up: it keeps some threads idle, besides the one that set up
    // the last connection and (in later versions) the one that starts them. Qt's runs Qt's own work in
    // the background, each of its threads with its event loop's wakeup file.
    const test::ThreadPool glib{"pool", static_cast<size_t>(g_thread_pool_get_max_unused_threads()) + 2};
    const test::ThreadPool qt{"Thread (pooled)", static_cast<size_t>(QThreadPool::globalInstance()->maxThreadCount()), 1};
    // A dictation's last steps (its history entry, the end of the thread that carried it) may still be
    // on their way once its text is in: what is held is waited for while the application gets on.
    std::string growth;
    EXPECT_TRUE(eventually([&] {
        growth = test::growth(afterWarmUp, test::heldBy(app), {glib, qt});
        return growth.empty();
    })) << growth << "\n" << logTail(4000);
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

}  // namespace
}  // namespace sorvano
