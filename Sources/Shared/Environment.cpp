/*
 * Reads the process environment into a map and supplies the small parsers that every setting
 * override goes through: trimming, ASCII lowercasing, on/off switches and strict decimal integers,
 * plus the lookup of a session bus address.
 */
#include "Shared/Environment.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>

extern char** environ;

namespace sorvano {

EnvironmentMap processEnvironment() {
    EnvironmentMap env;
    // Stops at a null environ or at its null terminator. Entries without '=' are skipped, and for
    // a repeated name emplace keeps the first.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> environmentValue(const EnvironmentMap& env, const std::string& key) {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> sessionBusAddress(const EnvironmentMap& env) {
    // A non-empty DBUS_SESSION_BUS_ADDRESS is used as is. Otherwise XDG_RUNTIME_DIR=/run/user/1000
    // gives unix:path=/run/user/1000/bus, but only if a socket is actually there.
    if (auto address = environmentValue(env, "DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
    if (auto runtime = environmentValue(env, "XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const std::string socket = *runtime + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
    }
    return std::nullopt;
}

std::string trimWhitespace(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<bool> parseSwitch(std::string_view text) {
    auto value = asciiLowercase(trimWhitespace(text));
    if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
    if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    return std::nullopt;
}

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    // from_chars takes a minus sign itself but no plus sign, and one sign at most.
    size_t firstDigit = 0;
    // '+12' loses its sign here, while '-12' keeps it for from_chars. The digit check then refuses
    // '+-1', '-', ' 1' and an empty string.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    else if (!text.empty() && text[0] == '-')
        firstDigit = 1;
    if (text.size() <= firstDigit || !std::isdigit(static_cast<unsigned char>(text[firstDigit]))) return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses overflow (result_out_of_range) and trailing characters, as in '12a'.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace sorvano
