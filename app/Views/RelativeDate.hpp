#pragma once
// How long ago a moment was, in words: "now", "2 minutes ago", "yesterday", "3 days ago".

#include <QString>

namespace sorvano {

/// `timestamp` and `now` in seconds since 1970. A moment in the future, or less than a minute ago, is
/// "now".
QString relativeDateText(double timestamp, double now);

}  // namespace sorvano
