/*
 * Makes random version-4 UUIDs from kernel randomness and checks whether text has the 36-character
 * hyphenated UUID shape.
 */
#include "Shared/Identifiers.hpp"

#include <cctype>
#include <cstdio>
#include <sys/random.h>
#include <sys/types.h>

namespace sorvano {

std::string makeUUID() {
    // Straight from the kernel each time: a seeded generator would repeat its ids in a forked child.
    unsigned char b[16];
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop keeps filling from where it stopped.
    while (filled < sizeof b) {
        ssize_t n = ::getrandom(b + filled, sizeof b - filled, 0);
        if (n > 0) filled += static_cast<size_t>(n);
    }
    // Sets the version nibble to 4 and byte 8's top bits to 10; e.g. 0xA7 becomes (0x07 | 0x40) =
    // 0x47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

bool isUUID(const std::string& text) {
    // Checks the shape only: hex digits of either case, and any version.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace sorvano
