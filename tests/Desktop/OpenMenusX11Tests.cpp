// What the X server shows over the focused window, read on a real server among many windows of other
// programs, as a desktop has them. Every look of every run of keys reads it, with the server grabbed:
// the answers must not change with those windows, and a window that cannot matter must cost the look
// nothing.

#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Desktop/Accessibility/OpenMenus.hpp"
#include "Desktop/X11Connection.hpp"
#include "DesktopTestEnvironment.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

/// Another program's top-level windows that are never shown, as many as a busy desktop's hidden
/// dialogs, toolkits' leader windows and tray icons come to.
constexpr int crowdSize = 500;

/// A window of a case: the focused window's application's or another program's, bypassing the window
/// manager unless said otherwise.
struct Shown {
    bool ofTheFocusedApplication = true;
    /// The last part of its _NET_WM_WINDOW_TYPE; none when empty.
    std::string type;
    bool mapped = true;
    bool fullScreen = false;
};

std::string said(const x11::ShownPopups& shown) {
    std::string words;
    for (const auto& [flag, word] : {std::pair{shown.menu, "menu"}, std::pair{shown.list, "list"},
                                     std::pair{shown.other, "other"}, std::pair{shown.covered, "covered"}})
        if (flag) words += words.empty() ? word : std::string(" ") + word;
    return words.empty() ? "nothing" : words;
}

class PopupsOver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.available()) return;
        probe = x11::openDisplay(desktop.display());
        application = x11::openDisplay(desktop.display());
        another = x11::openDisplay(desktop.display());
        ASSERT_TRUE(probe && application && another);
        // Only the focused window's client counts: the window itself need not be shown.
        focus = XCreateSimpleWindow(application, DefaultRootWindow(application), 0, 0, 200, 100, 0, 0, 0);
        XSync(application, False);
        // The first look interns the window types' atoms, once for the connection.
        x11::popupsOver(probe, focus);
    }
    void TearDown() override {
        for (Display* display : {probe, application, another}) x11::closeDisplay(display);
    }

    Window make(const Shown& shown) {
        Display* owner = shown.ofTheFocusedApplication ? application : another;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        const Window window =
            shown.fullScreen
                ? XCreateWindow(owner, DefaultRootWindow(owner), 0, 0, DisplayWidth(owner, 0), DisplayHeight(owner, 0),
                                0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes)
                : XCreateWindow(owner, DefaultRootWindow(owner), 20, 20, 80, 60, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect, &attributes);
        if (!shown.type.empty()) {
            const Atom type = XInternAtom(owner, ("_NET_WM_WINDOW_TYPE_" + shown.type).c_str(), False);
            XChangeProperty(owner, window, XInternAtom(owner, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
        }
        if (shown.mapped) XMapWindow(owner, window);
        XSync(owner, False);
        return window;
    }

    struct Look {
        x11::ShownPopups shown;
        /// The requests it sent, and one more that collects their count.
        unsigned long requests = 0;
    };
    Look look() {
        XSync(probe, False);
        const unsigned long before = NextRequest(probe);
        const auto shown = x11::popupsOver(probe, focus);
        // Xlib counts the requests sent past it once it sends one of its own again.
        XSync(probe, False);
        return {shown, NextRequest(probe) - before};
    }

    test::TestDesktop desktop;
    Display* probe = nullptr;
    Display* application = nullptr;
    Display* another = nullptr;
    Window focus = None;
};

// Stacked under every popup, or with none shown, another program's window can matter in no way, and
// the look asks nothing of it; above a popup it might cover it (a locker that locked first), and the
// answers say so with the crowd on either side.
TEST_F(PopupsOver, ManyWindowsOfOtherProgramsChangeNoAnswerAndAddNoRequestBelowThePopups) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    struct Case {
        const char* label;
        std::vector<Shown> windows;  // bottom to top
        x11::ShownPopups expected;
    };
    Shown anothersWindow;
    anothersWindow.ofTheFocusedApplication = false;
    Shown locker = anothersWindow;
    locker.fullScreen = true;
    Shown lockerNotShown = locker;
    lockerNotShown.mapped = false;
    const std::vector<Case> cases{
        {"nothing over it", {}, {}},
        {"a popup menu", {{.type = "POPUP_MENU"}}, {.menu = true}},
        {"a drop-down menu", {{.type = "DROPDOWN_MENU"}}, {.menu = true}},
        {"a combo box's list", {{.type = "COMBO"}}, {.list = true}},
        {"a popup of no type", {{}}, {.other = true}},
        {"a tooltip", {{.type = "TOOLTIP"}}, {}},
        {"a menu not shown", {{.type = "POPUP_MENU", .mapped = false}}, {}},
        {"another program's menu", {{.ofTheFocusedApplication = false, .type = "POPUP_MENU"}}, {}},
        {"a locker over a popup", {{}, locker}, {.other = true, .covered = true}},
        {"a locker over a menu", {{.type = "POPUP_MENU"}, locker}, {.menu = true, .covered = true}},
        {"a locker under a popup", {locker, {}}, {.other = true}},
        {"a locker over a tooltip alone", {{.type = "TOOLTIP"}, locker}, {}},
        {"a locker not shown over a popup", {{}, lockerNotShown}, {.other = true}},
        {"another program's small window over a popup", {{}, anothersWindow}, {.other = true}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.label);
        std::vector<Window> windows;
        for (const Shown& shown : one.windows) windows.push_back(make(shown));
        const Look alone = look();
        EXPECT_EQ(said(alone.shown), said(one.expected));

        Display* crowd = x11::openDisplay(desktop.display());
        ASSERT_NE(crowd, nullptr);
        for (int i = 0; i < crowdSize; ++i)
            XCreateSimpleWindow(crowd, DefaultRootWindow(crowd), 0, 0, 300, 200, 0, 0, 0);
        XSync(crowd, False);
        {
            SCOPED_TRACE("the crowd above");
            const Look above = look();
            EXPECT_EQ(said(above.shown), said(one.expected));
            if (!one.expected.menu && !one.expected.list && !one.expected.other) {
                EXPECT_EQ(above.requests, alone.requests) << "with no popup shown, no window of another program matters";
            }
        }
        {
            SCOPED_TRACE("the crowd below");
            // Raised bottom first, the case's windows keep their order above the crowd.
            for (size_t i = 0; i < windows.size(); ++i) {
                Display* owner = one.windows[i].ofTheFocusedApplication ? application : another;
                XRaiseWindow(owner, windows[i]);
                XSync(owner, False);
            }
            const Look below = look();
            EXPECT_EQ(said(below.shown), said(one.expected));
            EXPECT_EQ(below.requests, alone.requests);
        }
        x11::closeDisplay(crowd);
        for (size_t i = 0; i < windows.size(); ++i) {
            Display* owner = one.windows[i].ofTheFocusedApplication ? application : another;
            XDestroyWindow(owner, windows[i]);
            XSync(owner, False);
        }
    }
}

}  // namespace
}  // namespace sorvano
