#include "Desktop/Accessibility/OpenMenus.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Desktop/X11Properties.hpp"

namespace sorvano {
namespace x11 {

namespace {

/// A reply of xcb's, which the caller frees.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

bool hasAny(const Reply<xcb_get_property_reply_t>& listed, std::initializer_list<Atom> wanted) {
    if (!listed || listed->type != XCB_ATOM_ATOM || listed->format != 32) return false;
    const auto* items = static_cast<const xcb_atom_t*>(xcb_get_property_value(listed.get()));
    const int count = xcb_get_property_value_length(listed.get()) / 4;
    return std::any_of(items, items + count, [&](xcb_atom_t item) {
        return std::find(wanted.begin(), wanted.end(), item) != wanted.end();
    });
}

bool shownWithInput(const Reply<xcb_get_window_attributes_reply_t>& attributes) {
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
           attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
}

}  // namespace

ShownPopups popupsOver(Display* display, Window focus) {
    ShownPopups shown;
    if (focus == None) return shown;
    // Interned (and kept by Xlib) before the questions below, which go out together and are answered
    // together: a look takes the same few round trips however many windows the display has.
    const Atom type = atom(display, "_NET_WM_WINDOW_TYPE");
    const Atom menus[] = {atom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU"),
                          atom(display, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")};
    const Atom lists[] = {atom(display, "_NET_WM_WINDOW_TYPE_COMBO")};
    // Shown without taking a key.
    const Atom passive[] = {atom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP"),
                            atom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                            atom(display, "_NET_WM_WINDOW_TYPE_DND")};
    xcb_connection_t* connection = XGetXCBConnection(display);
    // Every window a client makes has an id within the range the server gave its connection: the same
    // range as the focused window's is the same client, which a process's own window properties
    // could not say for sure (and some toolkits set none). The server's own windows (the root, a
    // compositor's overlay) lie in the range of none.
    const uint32_t mask = xcb_get_setup(connection)->resource_id_mask;
    const auto client = [&](xcb_window_t window) { return window & ~mask; };
    const auto focusedClient = client(static_cast<xcb_window_t>(focus));
    const xcb_window_t root = DefaultRootWindow(display);
    const auto treeAsked = xcb_query_tree(connection, root);
    const auto screenAsked = xcb_get_geometry(connection, root);
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, treeAsked, nullptr));
    const Reply<xcb_get_geometry_reply_t> screen(xcb_get_geometry_reply(connection, screenAsked, nullptr));
    if (!tree || !screen) return shown;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    // Bottom to top: popups bypass the window manager, so they are the root's own children. A torn-off
    // menu (_NET_WM_WINDOW_TYPE_MENU) is a managed window that takes keys only once it has the focus.
    // Only the focused window's client is asked at first: another program's popups are not over it.
    struct Asked {
        int index;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t types;
    };
    std::vector<Asked> own;
    for (int i = 0; i < count; ++i) {
        if (client(children[i]) != focusedClient) continue;
        own.push_back({i, xcb_get_window_attributes(connection, children[i]),
                       xcb_get_property(connection, 0, children[i], type, XCB_ATOM_ATOM, 0, 65536)});
    }
    int lowestPopup = count;
    for (const Asked& asked : own) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, asked.attributes, nullptr));
        const Reply<xcb_get_property_reply_t> types(xcb_get_property_reply(connection, asked.types, nullptr));
        if (!shownWithInput(attributes) || !attributes->override_redirect) continue;
        if (hasAny(types, {menus[0], menus[1]})) {
            shown.menu = true;
        } else if (hasAny(types, {lists[0]})) {
            shown.list = true;
        } else if (hasAny(types, {passive[0], passive[1], passive[2]})) {
            continue;
        } else {
            shown.other = true;
        }
        lowestPopup = std::min(lowestPopup, asked.index);
    }

    // Another client's window above a popup may cover the screen (a locker that locked first); below
    // every popup, or with none shown, none can matter, and none is asked.
    struct AskedAbove {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<AskedAbove> above;
    for (int i = lowestPopup + 1; i < count; ++i) {
        if (client(children[i]) == focusedClient || client(children[i]) == 0) continue;
        above.push_back({xcb_get_window_attributes(connection, children[i]), xcb_get_geometry(connection, children[i])});
    }
    for (const AskedAbove& asked : above) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, asked.attributes, nullptr));
        const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, asked.geometry, nullptr));
        shown.covered = shown.covered || (shownWithInput(attributes) && geometry && geometry->x <= 0 &&
                                          geometry->y <= 0 && geometry->x + geometry->width >= screen->width &&
                                          geometry->y + geometry->height >= screen->height);
    }
    return shown;
}

CompositionWindows compositionWindows(Display* display) {
    xcb_connection_t* connection = XGetXCBConnection(display);
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, DefaultRootWindow(display)), nullptr));
    CompositionWindows shown;
    if (!tree) return shown;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributesAsked;
    attributesAsked.reserve(count);
    for (int i = 0; i < count; ++i) attributesAsked.push_back(xcb_get_window_attributes(connection, children[i]));
    std::vector<xcb_get_property_cookie_t> classesAsked;
    for (int i = 0; i < count; ++i) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, attributesAsked[i], nullptr));
        if (shownWithInput(attributes) && attributes->override_redirect)
            classesAsked.push_back(
                xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
    }
    for (const auto& asked : classesAsked) {
        const Reply<xcb_get_property_reply_t> named(xcb_get_property_reply(connection, asked, nullptr));
        if (!named || named->format != 8) continue;
        // "instance\0class\0"
        const char* value = static_cast<const char*>(xcb_get_property_value(named.get()));
        const std::string instance(value, strnlen(value, xcb_get_property_value_length(named.get())));
        shown.fcitx = shown.fcitx || instance == "fcitx";
        shown.ibus = shown.ibus || instance == "ibus-ui-gtk3";
    }
    return shown;
}

std::optional<pid_t> processOf(Display* display, Window window) {
    const Atom pidAtom = atom(display, "_NET_WM_PID");
    std::optional<unsigned long> pid;
    selfOrAncestor(display, window, [&](Window candidate) {
        return (pid = cardinalProperty(display, candidate, pidAtom, XA_CARDINAL)).has_value();
    });
    if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

}  // namespace x11
}  // namespace sorvano
