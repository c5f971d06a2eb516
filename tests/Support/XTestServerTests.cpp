// The tests' X server: once it says it is up with its window manager, a window mapped at once is
// framed and shown, as the first window of a test is.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "Progress.hpp"
#include "XTestServer.hpp"

namespace sorvano {
namespace {

TEST(XTestServer, TheFirstWindowMappedOnceTheWindowManagerIsUpIsFramedAndShown) {
    // The window manager's start races the window: a few starts show a lost one.
    for (int start = 0; start < 4; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        test::XTestServer x({.windowManager = true});
        SORVANO_REQUIRE_X(x);
        Display* display = XOpenDisplay(x.display().c_str());
        ASSERT_NE(display, nullptr);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display, window, ExposureMask);
        XMapWindow(display, window);
        XFlush(display);
        bool exposed = false;
        test::waitWhileProgressing(
            [&] {
                while (!exposed && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    exposed = event.type == Expose;
                }
                return exposed;
            },
            x.progress());
        EXPECT_TRUE(exposed) << "the window was never shown";
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        ASSERT_TRUE(XQueryTree(display, window, &root, &parent, &children, &count));
        if (children) XFree(children);
        EXPECT_NE(parent, root) << "the window manager never framed the window";
        XCloseDisplay(display);
    }
}

}  // namespace
}  // namespace sorvano
