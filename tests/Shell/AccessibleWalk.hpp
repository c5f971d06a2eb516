#pragma once
// The accessible tree of a running application, walked as a screen reader reads it (libatspi).

#include <atspi/atspi.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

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

/// One element of an application's accessible tree, as a screen reader reads it.
struct ReadElement {
    std::string role, name;
    int depth = 0;
};

/// The accessible tree of the application of `pid` (the application itself first), bounded in depth and
/// size; empty while the application is not on the bus.
inline std::vector<ReadElement> accessibleTree(pid_t pid) {
    std::vector<ReadElement> tree;
    walkAccessibleTree(
        pid,
        [&](AtspiAccessible* node, int depth) {
            tree.push_back({taken(atspi_accessible_get_role_name(node, nullptr)),
                            taken(atspi_accessible_get_name(node, nullptr)), depth});
            return tree.size() <= 400;
        },
        12);
    return tree;
}

/// The tree as lines of role and name, indented by depth, for a failure's message.
inline std::string readAloud(const std::vector<ReadElement>& tree) {
    std::string read;
    for (const auto& e : tree) read += std::string(size_t(e.depth) * 2, ' ') + e.role + " \"" + e.name + "\"\n";
    return read;
}

}  // namespace sorvano::test
