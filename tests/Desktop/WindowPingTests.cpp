// Pings as an application answers them, on a real X server.

#include <gtest/gtest.h>

#include "Desktop/Insertion/WindowPing.hpp"
#include "Desktop/X11Connection.hpp"
#include "DesktopTestEnvironment.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

// An answer is the ping sent back to the root window as it came. Its items are 32 bits on the wire
// and longs in Xlib, which widens them with their sign: a stamp past 2^31 (a server time once the
// server has run for 25 days) reads back as the stamp that went out, as does every other.
TEST(WindowPing, AnAnswerReadsBackTheStampAndWindowThatWentOut) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    Display* display = x11::openDisplay(desktop.display());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    for (const Time stamp : {Time{1}, Time{0x7fffffff}, Time{0x80000000}, Time{0xfffffffe}}) {
        SCOPED_TRACE(stamp);
        // What an application sends: the ping's own message, with the root window in its place.
        XEvent answer{};
        answer.xclient.type = ClientMessage;
        answer.xclient.window = root;
        answer.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        answer.xclient.format = 32;
        answer.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "_NET_WM_PING", False));
        answer.xclient.data.l[1] = static_cast<long>(stamp);
        answer.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
        XEvent received{};
        XIfEvent(display, &received, [](Display*, XEvent* event, XPointer) { return event->type == ClientMessage ? True : False; },
                 nullptr);
        const auto read = x11::pingAnswer(display, received.xclient);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->stamp, stamp);
        EXPECT_EQ(read->window, window);
    }
    x11::closeDisplay(display);
}

}  // namespace
}  // namespace sorvano
