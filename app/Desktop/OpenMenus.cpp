#include "Desktop/OpenMenus.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <atspi/atspi-constants.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Desktop/BoundedBus.hpp"
#include "Desktop/X11Properties.hpp"
#include "Shared/Environment.hpp"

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

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = BoundedBus::Deadline;

using Element = AccessibleMenus::Element;

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
/// How far up from the focused element a menu or a popup is looked for.
constexpr int ancestorLimit = 32;
/// Elements in the focused state, at most: a document may keep its own beside the window's.
constexpr int focusedLimit = 4;

std::optional<Element> elementOf(GVariant* pair) {
    if (!pair || !g_variant_is_of_type(pair, G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(pair, "(&s&o)", &name, &path);
    if (std::string(path) == "/org/a11y/atspi/null") return std::nullopt;
    return Element{name, path};
}

std::optional<uint32_t> roleOf(BoundedBus& bus, const Element& element, Deadline deadline) {
    const auto reply = bus.call(element.name.c_str(), element.path.c_str(), accessibleInterface, "GetRole", nullptr,
                                deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(u)"))) return std::nullopt;
    uint32_t role = 0;
    g_variant_get(reply.value, "(u)", &role);
    return role;
}

bool hasState(const std::vector<uint32_t>& states, AtspiStateType state) {
    const auto index = static_cast<size_t>(state) / 32;
    return index < states.size() && (states[index] >> (static_cast<unsigned>(state) % 32) & 1) != 0;
}

std::vector<uint32_t> statesOf(BoundedBus& bus, const Element& element, Deadline deadline) {
    std::vector<uint32_t> states;
    const auto reply = bus.call(element.name.c_str(), element.path.c_str(), accessibleInterface, "GetState", nullptr,
                                deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(au)"))) return states;
    GVariant* words = g_variant_get_child_value(reply.value, 0);
    gsize count = 0;
    const auto* values = static_cast<const uint32_t*>(g_variant_get_fixed_array(words, &count, sizeof(uint32_t)));
    states.assign(values, values + count);
    g_variant_unref(words);
    return states;
}

/// Whether the element is a popup of another one (GTK 3 marks its popovers so).
bool isPopup(BoundedBus& bus, const Element& element, Deadline deadline) {
    const auto reply = bus.call(element.name.c_str(), element.path.c_str(), accessibleInterface, "GetRelationSet",
                                nullptr, deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(a(ua(so)))"))) return false;
    GVariant* relations = g_variant_get_child_value(reply.value, 0);
    bool popup = false;
    for (gsize i = 0; i < g_variant_n_children(relations) && !popup; ++i) {
        GVariant* relation = g_variant_get_child_value(relations, i);
        GVariant* kind = g_variant_get_child_value(relation, 0);
        popup = g_variant_get_uint32(kind) == ATSPI_RELATION_POPUP_FOR;
        g_variant_unref(kind);
        g_variant_unref(relation);
    }
    g_variant_unref(relations);
    return popup;
}

std::optional<Element> parentOf(BoundedBus& bus, const Element& element, Deadline deadline) {
    const auto reply = bus.call(element.name.c_str(), element.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", accessibleInterface, "Parent"), deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(v)"))) return std::nullopt;
    GVariant* boxed = g_variant_get_child_value(reply.value, 0);
    GVariant* parent = g_variant_get_variant(boxed);
    auto result = elementOf(parent);
    g_variant_unref(parent);
    g_variant_unref(boxed);
    return result;
}

bool isMenuRole(uint32_t role) {
    switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
    case ATSPI_ROLE_MENU_BAR:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return true;
    default: return false;
    }
}

/// The roles of a window's own element: a menu or popup is found below them, or not at all.
bool isWindowRole(uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_APPLICATION;
}

/// Whether keys that reach `focused` go into a menu: it takes no text, and is a menu's or lies in a
/// menu or a popup.
bool inMenu(BoundedBus& bus, const Element& focused, Deadline deadline) {
    if (hasState(statesOf(bus, focused, deadline), ATSPI_STATE_EDITABLE)) return false;
    std::optional<Element> element = focused;
    for (int depth = 0; element && depth < ancestorLimit; ++depth) {
        const auto role = roleOf(bus, *element, deadline);
        if (!role) return false;
        if (isMenuRole(*role) || isPopup(bus, *element, deadline)) return true;
        if (isWindowRole(*role)) return false;
        element = parentOf(bus, *element, deadline);
    }
    return false;
}

/// The accessibility bus as an application of `display` finds it: AT_SPI_BUS_ADDRESS, else the
/// address announced on the display's root window, else the one the session bus's launcher gives
/// (without starting one). None when there is none; `silent` is set when the session bus did not say
/// in time.
std::optional<std::string> accessibilityBusAddress(Display* display, Deadline deadline, bool& silent) {
    const EnvironmentMap environment = processEnvironment();
    if (auto address = environmentValue(environment, "AT_SPI_BUS_ADDRESS"); address && !address->empty())
        return address;
    if (auto announced = x11::stringProperty(display, DefaultRootWindow(display), x11::atom(display, "AT_SPI_BUS"));
        announced && !announced->empty())
        return announced;
    const auto sessionAddress = sessionBusAddress(environment);
    if (!sessionAddress) return std::nullopt;
    BoundedBus session(*sessionAddress, deadline);
    const auto reply = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, deadline);
    silent = session.timedOut() || (session.connected() && reply.unanswered);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(s)"))) return std::nullopt;
    const gchar* address = nullptr;
    g_variant_get(reply.value, "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

}  // namespace

AccessibleMenus::AccessibleMenus(Display* display) : display_(display) {}

AccessibleMenus::~AccessibleMenus() = default;

std::optional<bool> AccessibleMenus::connect(Deadline deadline) {
    if (!bus_) {
        bool silent = false;
        const auto address = accessibilityBusAddress(display_, deadline, silent);
        if (silent) return std::nullopt;
        if (!address) {
            noBus_ = true;
            return false;
        }
        bus_ = std::make_unique<BoundedBus>(*address, deadline);
    }
    if (bus_->connected()) return true;
    // A bus that did not let us in by the deadline may be there all the same; one that refused us, or
    // is gone, can tell nothing.
    if (bus_->timedOut()) return std::nullopt;
    return false;
}

std::optional<Element> AccessibleMenus::applicationOf(pid_t pid, Deadline deadline) {
    const auto reply = bus_->call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", accessibleInterface,
                                  "GetChildren", nullptr, deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(a(so))"))) return std::nullopt;
    GVariant* applications = g_variant_get_child_value(reply.value, 0);
    std::optional<Element> found;
    for (gsize i = 0; i < g_variant_n_children(applications) && !found; ++i) {
        GVariant* pair = g_variant_get_child_value(applications, i);
        const auto application = elementOf(pair);
        g_variant_unref(pair);
        if (!application) continue;
        auto known = processes_.find(application->name);
        if (known == processes_.end()) {
            const auto owner =
                bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", application->name.c_str()), deadline);
            if (!owner.value || !g_variant_is_of_type(owner.value, G_VARIANT_TYPE("(u)"))) continue;
            uint32_t process = 0;
            g_variant_get(owner.value, "(u)", &process);
            known = processes_.emplace(application->name, static_cast<pid_t>(process)).first;
        }
        if (known->second == pid) found = application;
    }
    g_variant_unref(applications);
    return found;
}

std::optional<bool> AccessibleMenus::focusInMenu(pid_t pid) {
    if (noBus_) return false;
    const Deadline deadline = Clock::now() + answerLimit;
    const auto connected = connect(deadline);
    if (!connected || !*connected) return connected;
    const int silentBefore = bus_->unansweredCalls();
    const auto application = applicationOf(pid, deadline);
    bool menu = false;
    if (application) {
        // The application's shown elements in the focused state (a toolkit may leave the state on a
        // menu it has hidden), found by the application itself: one request, where a walk would be
        // one per element.
        const gint32 focused[] = {1 << ATSPI_STATE_FOCUSED | 1 << ATSPI_STATE_SHOWING, 0};
        GVariant* rule = g_variant_new(
            "(@aii@a{ss}i@aii@asib)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, focused, 2, sizeof(gint32)),
            ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
            ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
            ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
            ATSPI_Collection_MATCH_ALL, FALSE);
        const auto matches = bus_->call(application->name.c_str(), application->path.c_str(),
                                        "org.a11y.atspi.Collection", "GetMatches",
                                        g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                                      static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL),
                                                      focusedLimit, TRUE),
                                        deadline);
        if (matches.value && g_variant_is_of_type(matches.value, G_VARIANT_TYPE("(a(so))"))) {
            GVariant* elements = g_variant_get_child_value(matches.value, 0);
            for (gsize i = 0; i < g_variant_n_children(elements) && !menu; ++i) {
                GVariant* pair = g_variant_get_child_value(elements, i);
                if (const auto element = elementOf(pair)) menu = inMenu(*bus_, *element, deadline);
                g_variant_unref(pair);
            }
            g_variant_unref(elements);
        }
    }
    // A call the bus or the application left unanswered may have been the one to show the menu: a
    // late answer is no answer, never a "no". (A call's own timeout ends a moment before the deadline:
    // its silence, not the clock, says so.) A menu found is a menu, whatever else went unanswered.
    if (!menu && bus_->unansweredCalls() > silentBefore) return std::nullopt;
    return menu;
}

}  // namespace sorvano
