// The permission rows: what each combination of microphone status and accessibility shows, the
// one-second poll that keeps the state current and brings the window forward on a change, the
// microphone request, and a poll that never holds up the GUI thread.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <future>

#include "SetupRig.hpp"

namespace sorvano {
namespace {

using test::SetupRig;
using Status = MicrophoneAuthorizationStatus;

TEST(SetupPermissions, RowsShowEachMicrophoneStatusAndAccessibility) {
    const struct {
        Status microphone;
        bool accessibility;
        const char* microphoneButton;  // null: the check mark
        // Whether the blocked-microphone note is expected; only the denied and restricted cases
        // expect it.
        bool note;
    } cases[] = {
        {Status::notDetermined, false, "Grant", false},
        {Status::denied, false, "Open Settings", true},
        {Status::restricted, true, "Open Settings", true},
        {Status::authorized, false, nullptr, false},
        {Status::authorized, true, nullptr, false},
    };
    for (const auto& c : cases) {
        // The status is printed as its integer so a failing iteration names its combination in the
        // trace.
        SCOPED_TRACE(testing::Message() << "microphone " << int(c.microphone) << ", accessibility " << c.accessibility);
        // Each combination gets a fresh rig, so nothing one case writes can carry into the next.
        SetupRig rig;
        rig.permissions.microphone = c.microphone;
        rig.permissions.accessibility = c.accessibility;
        OnboardingView& view = rig.open();
        // One poll tick applies the scripted answers; every check below reads what that tick
        // wrote.
        rig.tick();

        PermissionRow* microphone = view.microphoneRow();
        EXPECT_EQ(microphone->checkMark()->isVisible(), c.microphoneButton == nullptr);
        EXPECT_EQ(microphone->button()->isVisible(), c.microphoneButton != nullptr);
        // The caption is compared only when a button is expected, since the authorized cases show
        // the check mark instead.
        if (c.microphoneButton) EXPECT_EQ(microphone->button()->text(), c.microphoneButton);
        EXPECT_EQ(view.accessibilityRow()->checkMark()->isVisible(), c.accessibility);
        EXPECT_EQ(view.accessibilityRow()->button()->isVisible(), !c.accessibility);
        // The accessibility button's caption is checked in every case, visible or not, so granting
        // hides it without renaming it.
        EXPECT_EQ(view.accessibilityRow()->button()->text(), "Grant");
        EXPECT_EQ(view.blockedMicrophoneNote()->isVisible(), c.note);
        // The note's wording never varies with the case; only its visibility does.
        EXPECT_EQ(view.blockedMicrophoneNote()->text(),
                  "Microphone access is currently blocked. Click \"Open Settings\" and allow Sorvano in Sound > Input.");
        // Only an authorized status counts as microphone permission; notDetermined, denied and
        // restricted all leave it false.
        EXPECT_EQ(rig.appState->hasMicrophonePermission(), c.microphone == Status::authorized);
        EXPECT_EQ(rig.appState->hasAccessibilityPermission(), c.accessibility);
    }
}

TEST(SetupPermissions, APollTickActivatesOnlyWhenAPermissionChanged) {
    SetupRig rig;
    rig.permissions.microphone = Status::authorized;
    // The state is preset to match the scripted authorized microphone, so the first tick finds
    // nothing new and must not activate the window.
    rig.appState->setHasMicrophonePermission(true);
    OnboardingView& view = rig.open();

    rig.tick();
    EXPECT_EQ(rig.activations, 0) << "nothing changed";
    EXPECT_FALSE(view.accessibilityRow()->checkMark()->isVisible());

    rig.permissions.accessibility = true;  // granted in the desktop's settings
    rig.tick();
    EXPECT_TRUE(view.accessibilityRow()->checkMark()->isVisible()) << "within one tick";
    EXPECT_TRUE(rig.appState->hasAccessibilityPermission());
    EXPECT_EQ(rig.activations, 1);

    rig.tick();
    EXPECT_EQ(rig.activations, 1) << "an unchanged tick activates nothing";

    // Going from authorized to denied is also a change, so the window is activated a second time
    // and the row switches to the blocked layout.
    rig.permissions.microphone = Status::denied;  // the capture device went away
    rig.tick();
    EXPECT_EQ(rig.activations, 2);
    EXPECT_EQ(view.microphoneRow()->button()->text(), "Open Settings");
    EXPECT_TRUE(view.blockedMicrophoneNote()->isVisible());
}

TEST(SetupPermissions, TheMicrophoneAnswerIsWrittenAndActivatesEitherWay) {
    const struct {
        Status status;
        bool desktopGrants;
        bool answer;
        int settingsOpened;
    } cases[] = {
        {Status::notDetermined, true, true, 0},
        {Status::notDetermined, false, false, 0},
        {Status::denied, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status) << ", desktop grants " << c.desktopGrants);
        SetupRig rig;
        rig.permissions.microphone = c.status;
        rig.permissions.grantsMicrophone = c.desktopGrants;
        // The state starts as the opposite of the expected answer, so writing the answer is a
        // change the spy can observe.
        rig.appState->setHasMicrophonePermission(!c.answer);
        OnboardingView& view = rig.open();
        rig.tick();
        // Reset again because the first tick may have overwritten it. Example: notDetermined with
        // the desktop refusing starts at true, the tick reads notDetermined and writes false, and
        // without this reset the click's false would change nothing.
        rig.appState->setHasMicrophonePermission(!c.answer);
        // Activations from opening and the first tick are cleared, so the count afterwards belongs
        // to the click alone.
        rig.activations = 0;

        QSignalSpy written(rig.appState.get(), &AppState::hasMicrophonePermissionChanged);
        QTest::mouseClick(view.microphoneRow()->button(), Qt::LeftButton);
        // The answer is written asynchronously, so the test waits up to ten seconds for the state
        // to change.
        ASSERT_TRUE(written.wait(10000));
        EXPECT_EQ(written.back().at(0).toBool(), c.answer);
        EXPECT_EQ(rig.activations, 1);
        // Only the denied case's button opens the sound settings; in both notDetermined cases the
        // desktop is asked instead.
        EXPECT_EQ(rig.permissions.soundSettingsOpened.load(), c.settingsOpened);
    }
}

TEST(SetupPermissions, AccessibilityGrantAsksTheDesktopAndWaitsForThePoll) {
    SetupRig rig;
    OnboardingView& view = rig.open();
    QTest::mouseClick(view.accessibilityRow()->button(), Qt::LeftButton);
    // The click prompts the desktop once but writes nothing; the row waits for a later poll to see
    // the grant.
    EXPECT_EQ(rig.permissions.accessibilityPrompts.load(), 1);
    EXPECT_FALSE(rig.appState->hasAccessibilityPermission()) << "the row changes when the poll sees it";
}

// A read that blocks only the poll's worker thread must leave the window's event loop running, and
// no further read may start while it is stuck.
TEST(SetupPermissions, AStalledPermissionReadDoesNotHoldUpTheWindow) {
    SetupRig rig;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> stall{false};
    rig.permissionManager = std::make_shared<PermissionManager>(
        [&] {
            // exchange(false) tests and clears the flag in one step, so only the first read after
            // the flag is set blocks and any later read returns at once.
            if (stall.exchange(false)) {
                entered.set_value();
                released.wait();  // a sound server that does not answer
            }
            return Status::authorized;
        },
        [](std::function<void(bool)> done) { done(true); }, [] {}, [] { return true; }, [] {});
    // The window opens before the flag is set, so any read made while opening returns immediately.
    OnboardingView& view = rig.open();
    stall = true;
    rig.clock.advance(SetupPermissions::pollInterval);
    // Blocks the test until the poll's read is inside the stalled call on its worker thread.
    entered.get_future().wait();

    // The window still answers its event loop while the read hangs.
    bool timerRan = false;
    QTimer::singleShot(0, [&] { timerRan = true; });
    // Pumping events runs the zero-delay timer only if the GUI thread is not waiting on the read.
    rig.pump();
    EXPECT_TRUE(timerRan);
    rig.clock.advance(SetupPermissions::pollInterval);  // no second read joins the stalled one
    // A second read started by this tick would return authorized at once and could set the
    // permission; the state staying false shows none was applied.
    EXPECT_FALSE(rig.appState->hasMicrophonePermission());

    QSignalSpy read(&view.permissions(), &SetupPermissions::permissionsRead);
    release.set_value();
    // Releasing the stalled read lets it finish, and exactly one permissionsRead then reports
    // authorized.
    ASSERT_TRUE(read.wait(10000));
    EXPECT_TRUE(rig.appState->hasMicrophonePermission());
    EXPECT_EQ(read.count(), 1);
}

}  // namespace
}  // namespace sorvano
