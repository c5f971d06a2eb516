/*
 * Builds the list of applications a profile can be chosen from. Each open window is mapped to its
 * application by the frontmost-application detector, and every desktop entry GIO marks as shown is
 * added. Both groups are sorted by name, running ones first. Ids that match once lowercased keep
 * only the first choice, so a running application hides its installed entry.
 */
#include "Desktop/ApplicationDirectory.hpp"

#include <X11/Xatom.h>
#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <set>

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {
namespace {

/// A theme icon's first name, or an icon file's path.
std::string iconOf(GAppInfo* info) {
    GIcon* icon = info ? g_app_info_get_icon(info) : nullptr;
    if (icon && G_IS_THEMED_ICON(icon)) {
        const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
        return names && names[0] ? names[0] : "";
    }
    if (icon && G_IS_FILE_ICON(icon)) {
        // GIO gives a newly allocated path, or null for a file with no local path. It is copied
        // before being freed.
        gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
        std::string file = path ? path : "";
        g_free(path);
        return file;
    }
    return {};
}

/// The icon of the desktop entry with that id, if there is one.
std::string iconOfEntry(const std::string& id) {
    // There is no entry with that id when this is null, and the icon is then empty.
    GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
    std::string icon = iconOf(info ? G_APP_INFO(info) : nullptr);
    if (info) g_object_unref(info);
    return icon;
}

std::vector<ApplicationChoice> installedApplications() {
    std::vector<ApplicationChoice> list;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
        auto* info = G_APP_INFO(item->data);
        const char* id = g_app_info_get_id(info);
        const char* name = g_app_info_get_name(info);
        // Entries hidden from menus, and those lacking an id or a name, are left out.
        if (!g_app_info_should_show(info) || !id || !name) continue;
        std::string entryId = id;
        // Eight characters are stripped, so "org.gnome.Terminal.desktop" becomes
        // "org.gnome.Terminal", the form running applications are reported under.
        if (entryId.ends_with(".desktop")) entryId.resize(entryId.size() - 8);
        list.push_back({entryId, name, iconOf(info), {}, false});
    }
    // Unrefs every info. Nothing kept refers to them, since iconOf copied its strings.
    g_list_free_full(all, g_object_unref);
    return list;
}

/// The windows the user has open: the window manager's client list, else (no window manager) the
/// screen's mapped top-level windows.
std::vector<Window> openWindows(Display* display) {
    const Window root = DefaultRootWindow(display);
    std::vector<Window> windows;
    for (unsigned long window : x11::cardinalListProperty(display, root, x11::atom(display, "_NET_CLIENT_LIST"), XA_WINDOW))
        windows.push_back(static_cast<Window>(window));
    // With a window manager, its list alone is used and the tree is never walked.
    if (!windows.empty()) return windows;
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return windows;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // Unmapped windows, and windows whose parent is unmapped, are not viewable and so are
        // skipped.
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            windows.push_back(children[i]);
    }
    if (children) XFree(children);
    return windows;
}

std::vector<ApplicationChoice> runningApplications(const std::string& displayName) {
    std::vector<ApplicationChoice> list;
    Display* display = x11::openDisplay(displayName);
    if (!display) return list;
    // Several windows of one application give one choice each here. applications() keeps the first
    // of them.
    for (Window window : openWindows(display)) {
        const auto app = FrontmostAppDetector::applicationOfWindow(display, window);
        if (app) list.push_back({app->bundleIdentifier, app->appName, iconOfEntry(app->bundleIdentifier), app->windowClass, true});
    }
    // Windows that closed while they were read answer with errors; the others are listed.
    XSync(display, False);
    x11::takeErrors(display);
    x11::closeDisplay(display);
    return list;
}

// Stable, so choices with equal names keep the order they were found in.
void sortByName(std::vector<ApplicationChoice>& list) {
    std::stable_sort(list.begin(), list.end(), [](const ApplicationChoice& a, const ApplicationChoice& b) {
        return localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
}

}  // namespace

DesktopApplications::DesktopApplications(std::string displayName) : displayName_(std::move(displayName)) {}

std::vector<ApplicationChoice> DesktopApplications::applications() const {
    std::vector<ApplicationChoice> running = runningApplications(displayName_);
    std::vector<ApplicationChoice> installed = installedApplications();
    sortByName(running);
    sortByName(installed);
    std::vector<ApplicationChoice> choices;
    std::set<std::string> listed;
    // Running goes first, so on a shared id the kept choice is the one carrying a window class and
    // isRunning.
    for (auto* group : {&running, &installed}) {
        for (auto& choice : *group) {
            // insert reports false for an id already listed, so running "Firefox" drops installed
            // "firefox".
            if (listed.insert(lowercasedText(choice.id)).second) choices.push_back(std::move(choice));
        }
    }
    return choices;
}

}  // namespace sorvano
