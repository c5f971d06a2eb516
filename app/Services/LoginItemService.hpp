#pragma once
// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/sorvano.desktop. An entry the
// desktop's own start-up settings switched off (Hidden=true) counts as not registered.

#include <filesystem>
#include <string>

#include "Shared/Environment.hpp"

namespace sorvano {

class LoginItemService {
public:
    /// `executable` is what the entry starts; the running program by default.
    explicit LoginItemService(const EnvironmentMap& env = processEnvironment(), std::filesystem::path executable = {});

    const std::filesystem::path& entryPath() const { return entryPath_; }
    bool isEnabled() const;
    /// Writes (atomically) or removes the entry; false when the file could not be written or removed,
    /// with the reason in lastError().
    bool setEnabled(bool enabled);
    /// Why the last setEnabled() failed; empty after a success.
    const std::string& lastError() const { return lastError_; }

    /// The entry's text for `executable`.
    static std::string entryContents(const std::filesystem::path& executable);

private:
    std::filesystem::path entryPath_;
    std::filesystem::path executable_;
    std::string lastError_;
};

/// $XDG_CONFIG_HOME (absolute only), else ~/.config.
std::filesystem::path userConfigDirectory(const EnvironmentMap& env);

}  // namespace sorvano
