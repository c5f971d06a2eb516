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
    /// Named by nothing but its process's executable (no application id, no window class): programs
    /// that have nothing to do with one another share such a name, "python3.11" for every script.
    bool namedByExecutable = false;

    bool operator==(const FrontmostAppInfo&) const = default;
};

/// Whether `a` and `b` are one program, as a dictation session tells programs apart: one id and, where
/// the id is only an executable's name, one process too.
bool isSameProgram(const FrontmostAppInfo& a, const FrontmostAppInfo& b);

/// "bundleIdentifier", "appName" and "isTerminal" are required when reading; "processIdentifier",
/// "windowClass" and "namedByExecutable" are written only when present (true) and may be missing or
/// null when read. Reading throws JsonReadError.
void to_json(nlohmann::json& json, const FrontmostAppInfo& app);
void from_json(const nlohmann::json& json, FrontmostAppInfo& app);

}  // namespace sorvano
