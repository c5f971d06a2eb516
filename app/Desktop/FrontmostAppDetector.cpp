#include "Desktop/FrontmostAppDetector.hpp"

#include <X11/Xatom.h>
#include <gio/gdesktopappinfo.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

namespace sorvano {
namespace {

constexpr std::array<std::string_view, 19> terminalIdentifiers{
    "org.gnome.Terminal", "org.gnome.Console", "org.kde.konsole", "xfce4-terminal", "XTerm", "URxvt",
    "com.gexperts.Tilix", "terminator", "mate-terminal", "lxterminal", "foot", "kitty", "Alacritty",
    "org.wezfurlong.wezterm", "com.mitchellh.ghostty", "dev.warp.Warp",
    // Debian names xterm by its own desktop files, which claim xterm's window class.
    "debian-xterm", "debian-uxterm", "UXTerm"};
// Terminals that bind no clipboard paste of their own: Ctrl+Shift+V reaches their shell as a control
// code, Shift+Insert pastes the primary selection.
constexpr std::array<std::string_view, 5> primarySelectionTerminals{"XTerm", "UXTerm", "debian-xterm",
                                                                     "debian-uxterm", "URxvt"};
constexpr std::array<std::string_view, 5> editorsWithTerminal{"code", "code-oss", "codium", "cursor", "dev.zed.Zed"};

struct DesktopEntry {
    std::string id;
    std::string name;
};

std::string withoutDesktopSuffix(std::string id) {
    constexpr std::string_view suffix = ".desktop";
    if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
        id.resize(id.size() - suffix.size());
    return id;
}

std::optional<DesktopEntry> entryFor(GDesktopAppInfo* info) {
    if (!info) return std::nullopt;
    DesktopEntry entry;
    if (const char* id = g_app_info_get_id(G_APP_INFO(info))) entry.id = withoutDesktopSuffix(id);
    if (const char* name = g_app_info_get_name(G_APP_INFO(info))) entry.name = name;
    return entry;
}

/// The desktop file named by an application id (org.example.App -> org.example.App.desktop).
std::optional<DesktopEntry> desktopEntryById(const std::string& id) {
    const std::string file = id + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(file.c_str());
    auto entry = entryFor(info);
    if (info) g_object_unref(info);
    return entry;
}

/// The first desktop file whose StartupWMClass is the window's class (or, failing that, its instance).
std::optional<DesktopEntry> desktopEntryByWindowClass(const std::string& instance, const std::string& klass) {
    GList* all = g_app_info_get_all();
    std::optional<DesktopEntry> byClass, byInstance;
    for (GList* item = all; item && !byClass; item = item->next) {
        if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
        auto* info = G_DESKTOP_APP_INFO(item->data);
        const char* wmClass = g_desktop_app_info_get_startup_wm_class(info);
        if (!wmClass) continue;
        if (!klass.empty() && klass == wmClass) byClass = entryFor(info);
        else if (!byInstance && !instance.empty() && instance == wmClass) byInstance = entryFor(info);
    }
    g_list_free_full(all, g_object_unref);
    return byClass ? byClass : byInstance;
}

/// The name of process `pid`'s executable ("python3.11" for a script), or of its command where the
/// executable cannot be read (another user's process); empty when the process is gone.
std::string executableName(int32_t pid) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(process / "exe", error);
    if (!error && !executable.filename().empty()) return executable.filename().string();
    std::string command;
    std::getline(std::ifstream(process / "comm"), command);
    return command;
}

/// The window the user works in: the window manager's active window, else the focus window walked
/// up to the first window that names its application.
Window frontWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    if (const auto active = x11::cardinalProperty(display, root, x11::atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW))
        return static_cast<Window>(*active);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot) return None;
    const Atom pid = x11::atom(display, "_NET_WM_PID");
    return x11::selfOrAncestor(display, focus, [&](Window window) {
               return x11::wmClass(display, window).has_value() ||
                      x11::cardinalProperty(display, window, pid, XA_CARDINAL).has_value();
           }).value_or(None);
}

}  // namespace

FrontmostAppDetector::FrontmostAppDetector(std::string displayName) : displayName_(std::move(displayName)) {}

FrontmostAppDetector::~FrontmostAppDetector() { x11::closeDisplay(display_); }

bool FrontmostAppDetector::isTerminalIdentifier(std::string_view identifier) {
    if (identifier.empty()) return false;
    for (auto entry : terminalIdentifiers)
        if (entry == identifier) return true;
    for (auto entry : editorsWithTerminal)
        if (entry == identifier) return true;
    return false;
}

bool FrontmostAppDetector::pastesPrimarySelection(std::string_view identifier) {
    for (auto entry : primarySelectionTerminals)
        if (entry == identifier) return true;
    return false;
}

Display* FrontmostAppDetector::connection() const {
    if (!display_) display_ = x11::openDisplay(displayName_);
    return display_;
}

std::optional<FrontmostAppInfo> FrontmostAppDetector::currentFrontmostApp() const {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return std::nullopt;
    const Window window = frontWindow(display);
    if (window == None) return std::nullopt;
    return applicationOfWindow(display, window);
}

std::optional<uint64_t> FrontmostAppDetector::frontmostWindow() const {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return std::nullopt;
    const Window window = frontWindow(display);
    if (window == None) return std::nullopt;
    return window;
}

std::optional<FrontmostAppInfo> FrontmostAppDetector::applicationOfWindow(Display* display, Window window) {
    const auto appId = x11::stringProperty(display, window, x11::atom(display, "_GTK_APPLICATION_ID"));
    const auto windowClass = x11::wmClass(display, window);
    const auto pid = x11::cardinalProperty(display, window, x11::atom(display, "_NET_WM_PID"), XA_CARDINAL);
    // A window that vanished while we read it answers with errors; what was read stays usable.
    x11::takeErrors(display);

    std::string id;
    std::optional<DesktopEntry> entry;
    if (appId && !appId->empty()) {
        id = *appId;
        entry = desktopEntryById(id);
    } else if (windowClass) {
        entry = desktopEntryByWindowClass(windowClass->first, windowClass->second);
        if (entry && !entry->id.empty()) id = entry->id;
        else id = !windowClass->second.empty() ? windowClass->second : windowClass->first;
    }
    const bool knownProcess = pid && *pid > 0 && *pid <= 0x7fffffff;
    // A program that names itself nowhere (a Qt one made without a name has no WM_CLASS) is still the
    // process that owns the window: known by its executable, it is told apart, read and followed as any.
    const bool namedByExecutable = id.empty() && knownProcess;
    if (namedByExecutable) id = executableName(static_cast<int32_t>(*pid));
    if (id.empty()) return std::nullopt;

    FrontmostAppInfo info;
    info.bundleIdentifier = id;
    // Never the window title: it names a document or a page, and the name is stored with what the
    // user dictated.
    if (entry && !entry->name.empty()) info.appName = entry->name;
    else if (windowClass && !windowClass->second.empty()) info.appName = windowClass->second;
    else if (windowClass && !windowClass->first.empty()) info.appName = windowClass->first;
    else info.appName = id;
    // Profiles may name the application by its class, as the user sees it in window lists.
    if (windowClass) info.windowClass = !windowClass->second.empty() ? windowClass->second : windowClass->first;
    info.isTerminal = isTerminalIdentifier(id);
    if (knownProcess) info.processIdentifier = static_cast<int32_t>(*pid);
    info.namedByExecutable = namedByExecutable;
    return info;
}

}  // namespace sorvano
