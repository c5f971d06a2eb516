/*
 * Converts between seconds since 1970 and ISO-8601 text in UTC, and formats local time with a
 * strftime pattern. Inputs are pinned to the years 0001 to 9999 (NaN to 1970), then split into
 * whole seconds for gmtime_r and rounded milliseconds. Parsing reads the fixed 19-character date
 * and time, an optional fraction and either "Z" or a ±hh:mm offset, then converts with timegm.
 */
#include "Shared/TimeFormat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace sorvano {
namespace {

// Years 0001 to 9999: what the four-digit form can show; anything else (infinity, NaN) is pinned.
constexpr double kEarliest = -62135596800.0;
// The last second of year 9999; kEarliest is the first second of year 0001.
constexpr double kLatest = 253402300799.0;

double representable(double seconds) {
    if (std::isnan(seconds)) return 0;
    return std::clamp(seconds, kEarliest, kLatest);
}

std::string format(double seconds, bool millis) {
    seconds = representable(seconds);
    // Floor rather than truncation keeps the fraction positive before 1970: -0.25 becomes whole
    // second -1 plus 750 ms.
    double whole = std::floor(seconds);
    auto t = static_cast<time_t>(whole);
    // Rounding can reach 1000 ms: 59.9996 s rounds to 1000, which carries into the next second and
    // prints as ":00.000".
    int ms = static_cast<int>(std::lround((seconds - whole) * 1000.0));
    if (ms >= 1000) {
        ms -= 1000;
        t += 1;
    }
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    if (millis)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

// Flooring first cuts the seconds instead of rounding them, so 59.9 prints as ":59".
std::string iso8601(double secondsSince1970) { return format(std::floor(representable(secondsSince1970)), false); }
std::string iso8601WithMilliseconds(double secondsSince1970) { return format(secondsSince1970, true); }

std::optional<double> parseIso8601(std::string_view text) {
    std::tm tm{};
    int consumed = 0;
    std::string s(text);
    // %n records how many characters were read, and requiring 19 rejects short fields such as
    // "2026-1-5" that %2d and %4d would accept.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    double fraction = 0;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        fraction = std::stod("0." + s.substr(start, pos - start));
    }
    long offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int hh = 0, mm = 0;
        int sign = s[pos] == '-' ? -1 : 1;
        if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
        // The sign applies to hours and minutes alike: "+02:00" gives 7200, which is subtracted,
        // so 12:00+02:00 becomes 10:00Z.
        offset = sign * (hh * 3600L + mm * 60L);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // tm_year and tm_mon were shifted above to the struct tm conventions that timegm expects.
    return static_cast<double>(timegm(&tm) - offset) + fraction;
}

std::string localTimeString(double secondsSince1970, const char* pattern) {
    auto t = static_cast<time_t>(std::floor(representable(secondsSince1970)));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    // strftime returns 0 when the result does not fit in 128 bytes, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace sorvano
