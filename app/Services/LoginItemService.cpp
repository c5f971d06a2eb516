/*
 * Manages the user's autostart desktop entry. The constructor fixes the entry's path from the
 * environment and picks the program it starts. setEnabled writes entryContents atomically or
 * removes the file, keeping the reason for a failure in lastError_. isEnabled reads the file back.
 * quoteExecArgument fits the executable's path into the Exec key.
 */
#include "Services/LoginItemService.hpp"

#include <unistd.h>

#include <sstream>
#include <system_error>

#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr const char* kLogTag = "LoginItem";

std::filesystem::path runningExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the /proc/self/exe link cannot be read, the entry falls back to the bare name.
    return error ? std::filesystem::path("sorvano") : path;
}

/// Quotes an Exec argument the way desktop entries read them.
std::string quoteExecArgument(const std::string& argument) {
    // A path with no reserved character stays as it is, e.g. /usr/bin/sorvano.
    if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos) return argument;
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        // A percent sign is doubled so that it is not read as a field code. Example: /opt/a b/50%
        // becomes "/opt/a b/50%%" inside quotes.
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    // Inside a desktop entry's string value a backslash is itself escaped once more.
    std::string escaped;
    for (char c : quoted) {
        // Second pass: a$b c first becomes "a\$b c", and this turns it into "a\\$b c" in the file.
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::filesystem::path userConfigDirectory(const EnvironmentMap& env) {
    auto config = environmentValue(env, "XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored; for example, .cfg falls back to
    // HOME/.config.
    if (config && !config->empty() && config->front() == '/') return *config;
    return std::filesystem::path(environmentValue(env, "HOME").value_or("")) / ".config";
}

LoginItemService::LoginItemService(const EnvironmentMap& env, std::filesystem::path executable)
    : entryPath_(userConfigDirectory(env) / "autostart" / "sorvano.desktop"),
      executable_(executable.empty() ? runningExecutable() : std::move(executable)) {}

bool LoginItemService::isEnabled() const {
    std::error_code error;
    // A missing entry, or a path that is not a regular file, counts as disabled.
    if (!std::filesystem::is_regular_file(entryPath_, error)) return false;
    const auto text = readWholeFile(entryPath_);
    if (!text) return false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the exact line Hidden=true counts. Spaces around the equals sign would not match.
        if (line == "Hidden=true") return false;
    }
    return true;
}

bool LoginItemService::setEnabled(bool enabled) {
    lastError_.clear();
    std::error_code error;
    if (!enabled) {
        // Removing an entry that does not exist sets no error, so disabling twice succeeds.
        std::filesystem::remove(entryPath_, error);
        if (error) {
            lastError_ = "Cannot remove " + entryPath_.string() + ": " + error.message();
            Log::error(kLogTag, lastError_);
        }
        return !error;
    }
    try {
        // Without an error_code argument this throws on failure; the catch below also takes
        // anything thrown while writing.
        std::filesystem::create_directories(entryPath_.parent_path());
        writeFileAtomically(entryPath_, entryContents(executable_), std::filesystem::perms(0644));
        return true;
    } catch (const std::exception& failure) {
        lastError_ = std::string("Cannot write the autostart entry: ") + failure.what();
        Log::error(kLogTag, lastError_);
        return false;
    }
}

std::string LoginItemService::entryContents(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Sorvano\n"
           "Comment=Local dictation\n"
           "Exec=" +
           quoteExecArgument(executable.string()) +
           "\n"
           "Icon=sorvano\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace sorvano
