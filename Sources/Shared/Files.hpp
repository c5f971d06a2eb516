#pragma once
// Where Sorvano keeps its files, and how it writes them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Environment.hpp"

namespace sorvano {

namespace fs = std::filesystem;

/// $XDG_DATA_HOME/Sorvano, else ~/.local/share/Sorvano (the Application Support folder of the design).
fs::path applicationDataDirectory(const EnvironmentMap& env = processEnvironment());
/// share/sorvano beside the running program (<exe dir>/../share/sorvano), where bundled resources live.
fs::path bundledResourceDirectory();

/// Creates the folder (and parents) and makes the folder itself 0700. Throws std::filesystem_error.
void ensurePrivateDirectory(const fs::path& dir);

/// Writes through a temporary file in the same folder and renames it into place, with the given mode.
/// Throws std::runtime_error with a readable message on failure; the previous file is left intact.
void writeFileAtomically(const fs::path& path, std::string_view contents, fs::perms mode = fs::perms(0600));

/// Copies a file that could not be read as a document beside itself, as "<name>.corrupt-<UTC time>"
/// (e.g. "history.json.corrupt-20261212T184159Z", mode 0600), so that the next save cannot destroy
/// what the user may still recover from it. Returns the copy's path; nothing when the copy failed.
std::optional<fs::path> keepCorruptCopy(const fs::path& path, double secondsSince1970);
/// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const fs::path& path);
/// Why the file cannot be opened for reading, as the system says it in lower case ("permission
/// denied", "no such file or directory"); nothing when it can. Never waits for a pipe's writer.
std::optional<std::string> whyUnreadable(const fs::path& path);

}  // namespace sorvano
