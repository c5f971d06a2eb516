#pragma once
// The process environment as a plain map, and the parsing rules shared by every override.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorvano {

using EnvironmentMap = std::map<std::string, std::string>;

/// A snapshot of the current process environment.
EnvironmentMap processEnvironment();

std::optional<std::string> environmentValue(const EnvironmentMap& env, const std::string& key);

/// The session bus address a process with this environment would use, without starting a bus (no
/// auto-launch): DBUS_SESSION_BUS_ADDRESS, else the per-user socket in XDG_RUNTIME_DIR; absent when
/// there is neither.
std::optional<std::string> sessionBusAddress(const EnvironmentMap& env = processEnvironment());

/// "1", "true", "yes", "on" and "0", "false", "no", "off", after trimming and lower-casing; anything else is absent.
std::optional<bool> parseSwitch(std::string_view text);

/// A decimal integer with an optional sign, nothing else (surrounding white space is not accepted).
std::optional<int64_t> parseDecimalInteger(std::string_view text);

std::string trimWhitespace(std::string_view text);
std::string asciiLowercase(std::string_view text);

}  // namespace sorvano
