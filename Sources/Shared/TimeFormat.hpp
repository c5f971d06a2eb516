#pragma once
// ISO-8601 texts in UTC as the stored documents use them.

#include <optional>
#include <string>
#include <string_view>

namespace sorvano {

/// "2026-12-12T18:41:59Z"
std::string iso8601(double secondsSince1970);
/// "2026-12-12T18:41:59.123Z"
std::string iso8601WithMilliseconds(double secondsSince1970);
/// Accepts both forms above, and a numeric offset in place of "Z".
std::optional<double> parseIso8601(std::string_view text);
/// Local time with a strftime pattern, e.g. "%Y%m%d-%H%M%S".
std::string localTimeString(double secondsSince1970, const char* pattern);

/// Seconds between 1970 and 1 January 2001, the reference date of stored correction records.
inline constexpr double kReferenceDateOffset = 978307200.0;

}  // namespace sorvano
