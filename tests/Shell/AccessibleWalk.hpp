#pragma once
// The accessible tree of a running application, walked as a screen reader reads it (libatspi).

#include <atspi/atspi.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace sorvano::test {

/// A string libatspi hands over, taken (freed) as a std::string.
inline std::string taken(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

/// Visits the accessible tree of the application of `pid` (the application itself first, at depth 0),
/// depth first, until `visit` says to stop (returns false); nothing while the application is not on the
/// bus. Elements deeper than `maxDepth` are not visited.
inline void walkAccessibleTree(pid_t pid, const std::function<bool(AtspiAccessible*, int)>& visit, int maxDepth) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    bool goOn = true;
    std::function<void(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node, int depth) {
        if (!goOn || depth > maxDepth) return;
        goOn = visit(node, depth);
        const int count = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < count && goOn; ++i)
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
                walk(child, depth + 1);
                g_object_unref(child);
            }
    };
    bool found = false;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        found = pid_t(atspi_accessible_get_process_id(app, nullptr)) == pid;
        if (found) walk(app, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

}  // namespace sorvano::test
