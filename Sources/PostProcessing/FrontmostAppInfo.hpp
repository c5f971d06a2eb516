#pragma once
// The application that dictated text is for, as the frontmost-application detector reports it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sorvano {

struct FrontmostAppInfo {
    /// The application id: the desktop-file id, else the WM_CLASS class; never empty.
    std::string bundleIdentifier;
    /// The display name, or the id when the application has none.
    std::string appName;
    /// A terminal, or an editor with a built-in terminal.
    bool isTerminal = false;
    std::optional<int32_t> processIdentifier;
    /// The class of the window (X11 WM_CLASS, e.g. "XTerm"); empty when the window has none.
    std::string windowClass = {};

    bool operator==(const FrontmostAppInfo&) const = default;
};

/// "bundleIdentifier", "appName" and "isTerminal" are required when reading; "processIdentifier"
/// and "windowClass" are written only when present and may be missing or null when read. Reading
/// throws JsonReadError.
void to_json(nlohmann::json& json, const FrontmostAppInfo& app);
void from_json(const nlohmann::json& json, FrontmostAppInfo& app);

}  // namespace sorvano
