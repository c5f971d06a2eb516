/*
 * Gathers the facts that describe a Linux machine and cleans each into valid UTF-8 text: the
 * firmware product name, the operating system's name and the locale. Every reader falls back to a
 * fixed string ("unknown" or "en_US_POSIX") instead of failing. The file readers share one helper
 * that returns either the whole file or nothing. repairUTF8 is the last step of every reader, so
 * bytes from files, the kernel or the environment always reach callers as well-formed UTF-8.
 */
#include "Observability/DeviceFacts.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <algorithm>

namespace sorvano {

// Walks the bytes one sequence at a time and copies each well-formed sequence. For a malformed one
// it emits U+FFFD for the lead byte alone, then resumes at the next byte. For example, the
// overlong E0 80 80 decodes to code 0, which is below the 0x800 minimum, so E0 becomes one U+FFFD
// and each stray 0x80 then gets its own: three replacements in all.
std::string repairUTF8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        size_t length = 0;
        uint32_t lowest = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            lowest = 0x10000;
        }
        // Lead bytes C0, C1 and F5–FF, and bare continuation bytes 80–BF, leave length at 0. A
        // sequence that would run past the end also fails here. Both cases are replaced one byte
        // at a time.
        bool valid = length > 0 && i + length <= bytes.size();
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        uint32_t code = length > 0 ? c & (0xFF >> (length + 1)) : 0;
        for (size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates.
        if (valid && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            ++i;
        }
    }
    return out;
}

namespace {

// The whole file, or nothing when it cannot be opened or read (a folder included).
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Any other error closes the descriptor and
        // gives nothing, so a directory, whose read fails, counts as unreadable.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return contents;
}

}  // namespace

std::string hardwareModel(const std::filesystem::path& productNameFile) {
    auto contents = readSmallFile(productNameFile);
    if (!contents) return "unknown";
    std::string_view bytes(*contents);
    // find returns npos when there is no zero byte, and substr then keeps the whole text.
    bytes = bytes.substr(0, bytes.find('\0'));
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    return repairUTF8(bytes);
}

namespace {

// os-release values are shell-quoted: strip one pair of quotes and the backslash escapes inside.
std::string unquoteOsReleaseValue(std::string_view value) {
    // Only a matching pair is removed: a value opening with a double quote and ending with a
    // single one keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the character after it is kept literally, so "A\"B" becomes
        // A"B; a lone trailing backslash stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::string operatingSystemVersion(const std::filesystem::path& osReleaseFile) {
    if (auto contents = readSmallFile(osReleaseFile)) {
        static constexpr std::string_view key = "PRETTY_NAME=";
        std::string_view text(*contents);
        while (!text.empty()) {
            std::string_view line = text.substr(0, text.find('\n'));
            // The min covers a last line with no newline, where line.size() + 1 would run past the
            // end.
            text.remove_prefix(std::min(text.size(), line.size() + 1));
            if (line.substr(0, key.size()) != key) continue;
            auto value = unquoteOsReleaseValue(trimWhitespace(line.substr(key.size())));
            // An empty PRETTY_NAME does not end the search: a later line may still give one, and
            // otherwise the kernel's name and release are used.
            if (!value.empty()) return repairUTF8(value);
        }
    }
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return repairUTF8(std::string(names.sysname) + " " + names.release);
}

namespace {

template <typename Lookup>
std::string localeFrom(Lookup lookup) {
    std::string value;
    // An empty variable counts as unset, so LANG applies when LC_ALL is set but empty.
    for (const char* key : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = lookup(key);
        if (!value.empty()) break;
    }
    // Cuts off the codeset and modifier: "de_DE.UTF-8@euro" gives "de_DE", and "C.UTF-8" gives
    // "C", which then maps to en_US_POSIX.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
    return repairUTF8(value);
}

}  // namespace

std::string localeIdentifier(const EnvironmentMap& env) {
    return localeFrom([&](const char* key) { return environmentValue(env, key).value_or(""); });
}

// Calls getenv for each of the same three keys instead of building an environment map.
std::string localeIdentifier() {
    return localeFrom([](const char* key) {
        const char* value = std::getenv(key);
        return std::string(value ? value : "");
    });
}

}  // namespace sorvano
