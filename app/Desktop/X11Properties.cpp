/*
 * Thin Xlib helpers that read window properties, walk a window's ancestors and find the focused
 * window, always freeing the buffers Xlib returns before handing back plain values. Property
 * readers check the returned type and format and give none or empty on any mismatch, so callers
 * never see a half-read value. `selfOrAncestor` climbs with `parentOf` and stops below the root.
 * `inClientWindow` builds on it with `cardinalProperty`, and `focusedWindow` follows the pointer
 * down when the focus is PointerRoot.
 */
#include "Desktop/X11Properties.hpp"

#include <X11/Xatom.h>

namespace sorvano::x11 {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<Window> parentOf(Display* display, Window window) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree fails once the window is gone, which is how callers tell a vanished window from
    // one whose parent is None.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    return parent;
}

std::optional<Window> selfOrAncestor(Display* display, Window window, const std::function<bool(Window)>& matches) {
    const Window root = DefaultRootWindow(display);
    // The root is never tested against `matches`, so a caller only ever gets a window below it.
    while (window != None && window != root) {
        if (matches(window)) return window;
        const auto parent = parentOf(display, window);
        if (!parent) return std::nullopt;
        window = *parent;
    }
    return std::nullopt;
}

std::optional<std::string> stringProperty(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length argument counts 32-bit units, so up to 256 KiB of a string property is read in
    // one request.
    if (XGetWindowProperty(display, window, property, 0, 65536, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> result;
    // An absent property comes back with type None and no error, so it yields none rather than an
    // empty string.
    if (type != None && format == 8 && data) result = std::string(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return result;
}

std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count, &after, &data) !=
        Success)
        return std::nullopt;
    std::optional<unsigned long> result;
    // Xlib hands 32-bit items out as longs.
    if (actual == type && format == 32 && count == 1 && data) result = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return result;
}

std::vector<unsigned long> cardinalListProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, 65536, False, type, &actual, &format, &count, &after, &data) !=
        Success)
        return items;
    if (actual == type && format == 32 && data) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

std::optional<std::pair<std::string, std::string>> wmClass(Display* display, Window window) {
    const auto value = stringProperty(display, window, XA_WM_CLASS);
    if (!value || value->empty()) return std::nullopt;
    // WM_CLASS holds two NUL-terminated strings. For "xterm\0XTerm\0" the instance is "xterm", and
    // the class "XTerm\0" is cut at its NUL to "XTerm". Without any NUL the class stays empty.
    const auto nul = value->find('\0');
    std::string instance = value->substr(0, nul);
    std::string klass;
    if (nul != std::string::npos) {
        klass = value->substr(nul + 1);
        if (const auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    }
    if (instance.empty() && klass.empty()) return std::nullopt;
    return std::make_pair(instance, klass);
}

Window focusedWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // A focus on the root counts as no focus. A focus of None is also passed through as None.
    if (focus != static_cast<Window>(PointerRoot)) return focus == root ? None : focus;
    Window under = None;
    // Descends one level per XQueryPointer call, following the child that contains the pointer,
    // until no child does. The last child found is the innermost window.
    for (Window window = root; window != None;) {
        Window rootReturn = None, child = None;
        int x = 0, y = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, window, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask)) break;
        if (child != None) under = child;
        window = child;
    }
    return under;
}

bool inClientWindow(Display* display, Window window) {
    const Atom wmState = atom(display, "WM_STATE");
    // The WM_STATE property is looked up with WM_STATE as its own type. A property of any other
    // type does not count.
    return selfOrAncestor(display, window, [&](Window candidate) {
               return cardinalProperty(display, candidate, wmState, wmState).has_value();
           }).has_value();
}

bool windowManagerRuns(Display* display) {
    XWindowAttributes attributes{};
    // all_event_masks is the union of every client's selection on the root, and only one client at
    // a time may select SubstructureRedirect.
    return XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) &&
           (attributes.all_event_masks & SubstructureRedirectMask) != 0;
}

}  // namespace sorvano::x11
