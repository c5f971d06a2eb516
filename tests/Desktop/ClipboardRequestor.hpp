#pragma once
// A requestor of the clipboard, for tests of what its owner answers. Include after Qt (it includes
// Xlib).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sorvano::test {

/// An X client that asks for the clipboard with the times it chooses, as applications stamp a
/// paste's requests with the time of the key that made it (or a later one).
class ClipboardRequestor {
public:
    explicit ClipboardRequestor(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        property_ = XInternAtom(display_, "REQUESTED", False);
    }
    ~ClipboardRequestor() {
        if (display_) XCloseDisplay(display_);
    }
    ClipboardRequestor(const ClipboardRequestor&) = delete;
    ClipboardRequestor& operator=(const ClipboardRequestor&) = delete;

    Window window() const { return window_; }

    /// Says that the window answers pings, as toolkits' windows do, and answers them from now on.
    void answerPings() {
        Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
        XSetWMProtocols(display_, window_, &ping, 1);
        XSync(display_, False);
        answersPings_ = true;
    }
    /// Whether a ping came, and was answered, once everything sent to the window before has been read.
    bool answeredAPing() {
        const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
        return next([&](const XEvent& e) {
                   return e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == ping;
               }).has_value();
    }

    /// Takes the clipboard, as a program the user copies in does (it serves nothing here).
    void takeClipboard() {
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        XSetSelectionOwner(display_, clipboard, window_, now());
        XSync(display_, False);
    }

    /// Until a request for the clipboard it took comes, which it leaves unanswered.
    bool askedForTheClipboard() {
        return next([](const XEvent& e) { return e.type == SelectionRequest; }).has_value();
    }

    /// Asks for `target`, whose data goes out in increments, and takes the first of them only: the
    /// transfer stands under way. Whether it went so.
    bool takesTheFirstIncrementOf(const char* target) {
        const Atom atom = XInternAtom(display_, target, False);
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False), atom, property_, window_, now());
        const auto notified =
            next([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.target == atom; });
        if (!notified || notified->xselection.property == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Deleting the announcement asks for the first increment.
        XGetWindowProperty(display_, window_, property_, 0, 1, True, AnyPropertyType, &type, &format, &count, &after,
                           &data);
        if (data) XFree(data);
        if (type != XInternAtom(display_, "INCR", False)) return false;
        return next([&](const XEvent& e) {
                   return e.type == PropertyNotify && e.xproperty.atom == property_ &&
                          e.xproperty.state == PropertyNewValue;
               }).has_value();
    }

    /// The window goes, as the server has seen by the time this returns; the client stays.
    void closeWindow() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }

    /// The server's time now, later than any it gave before: each paste has a time of its own.
    Time now() {
        for (;;) {
            XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
            const auto event =
                next([&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.atom == XA_WM_NAME; });
            if (!event) return CurrentTime;
            if (event->xproperty.time > last_) return last_ = event->xproperty.time;
        }
    }

    /// The target's data (a list of targets as their names, each followed by a space); none when
    /// the owner refused it or did not answer.
    std::optional<std::string> convert(const char* target, Time time) {
        ask(target, time);
        return answerTo(target);
    }
    /// Asks for `target` and goes on: the owner of the clipboard has the request by the time this
    /// returns. answerTo takes its answer.
    void ask(const char* target, Time time) {
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False), XInternAtom(display_, target, False),
                          property_, window_, time);
        XSync(display_, False);
    }
    /// The answer to the request for `target`, as convert gives it.
    std::optional<std::string> answerTo(const char* target) {
        const Atom atom = XInternAtom(display_, target, False);
        const auto notified =
            next([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.target == atom; });
        if (!notified || notified->xselection.property == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property_, 0, 65536, True, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        std::string result;
        if (data && type == XA_ATOM) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(display_, reinterpret_cast<Atom*>(data)[i]);
                result += std::string(name ? name : "") + " ";
                if (name) XFree(name);
            }
        } else if (data) {
            result.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        return result;
    }

private:
    std::optional<XEvent> next(const std::function<bool(const XEvent&)>& matches) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        XFlush(display_);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                answer(event);
                if (matches(event)) return event;
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, 100);
        }
        return std::nullopt;
    }

    /// Sends a ping back to the root window, as the window manager's pings are answered. The server has
    /// passed the answer on by the time this returns: what the test does next comes after it.
    void answer(const XEvent& event) {
        if (!answersPings_ || event.type != ClientMessage ||
            static_cast<Atom>(event.xclient.data.l[0]) != XInternAtom(display_, "_NET_WM_PING", False))
            return;
        XEvent reply = event;
        reply.xclient.window = DefaultRootWindow(display_);
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &reply);
        XSync(display_, False);
    }

    Display* display_ = nullptr;
    Window window_ = None;
    Atom property_ = None;
    Time last_ = CurrentTime;
    bool answersPings_ = false;
};

}  // namespace sorvano::test
