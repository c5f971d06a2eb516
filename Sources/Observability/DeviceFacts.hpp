#pragma once
// Where the device context reads its facts on Linux; each reader takes its source so tests can point
// it at a file of their own.

#include <filesystem>
#include <string>
#include <string_view>

#include "Shared/Environment.hpp"

namespace sorvano {

/// The machine's product name from the firmware tables (/sys/class/dmi/id/product_name): the bytes
/// before the first zero byte, without the trailing line break, malformed UTF-8 replaced; "unknown"
/// when the file cannot be read.
std::string hardwareModel(const std::filesystem::path& productNameFile = "/sys/class/dmi/id/product_name");

/// PRETTY_NAME of os-release, else the kernel's name and release.
std::string operatingSystemVersion(const std::filesystem::path& osReleaseFile = "/etc/os-release");

/// The locale of the environment (LC_ALL, then LC_MESSAGES, then LANG) without codeset and modifier,
/// "en_US_POSIX" (ICU's name for it) for the C and POSIX locales or when none is set.
std::string localeIdentifier(const EnvironmentMap& env);
/// The same from the process environment, without copying it (this runs for every stored event).
std::string localeIdentifier();

/// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

}  // namespace sorvano
