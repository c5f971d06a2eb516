/*
 * Turns the gap between two timestamps into translated words. It floors the gap to whole minutes,
 * then steps up through hours, days, weeks, months and years, each found by integer division of
 * the unit below.
 */
#include "Views/RelativeDate.hpp"

#include <QCoreApplication>
#include <cmath>

namespace sorvano {
namespace {

// A count of 1 takes the singular text; any other count fills %1 in the plural. Callers that pass
// an empty singular have already handled a count of 1 before calling.
QString ago(long long count, const char* one, const char* many) {
    return count == 1 ? QCoreApplication::translate("RelativeDate", one)
                      : QCoreApplication::translate("RelativeDate", many).arg(count);
}

}  // namespace

QString relativeDateText(double timestamp, double now) {
    const double seconds = now - timestamp;
    // Written as !(seconds >= 60) so that a NaN gap, a future moment and anything under a minute
    // all give "now".
    if (!(seconds >= 60)) return QCoreApplication::translate("RelativeDate", "now");
    const auto minutes = static_cast<long long>(std::floor(seconds / 60));
    if (minutes < 60) return ago(minutes, "1 minute ago", "%1 minutes ago");
    const long long hours = minutes / 60;
    if (hours < 24) return ago(hours, "1 hour ago", "%1 hours ago");
    const long long days = hours / 24;
    if (days == 1) return QCoreApplication::translate("RelativeDate", "yesterday");
    if (days < 7) return ago(days, "", "%1 days ago");
    if (days < 30) {
        // Days 7–13 give "last week", and days 14–29 give "2 weeks ago" up to "4 weeks ago".
        const long long weeks = days / 7;
        return weeks == 1 ? QCoreApplication::translate("RelativeDate", "last week") : ago(weeks, "", "%1 weeks ago");
    }
    if (days < 365) {
        // Months are 30-day blocks: 59 days give "last month", 60 give "2 months ago", and 364
        // give "12 months ago".
        const long long months = days / 30;
        return months == 1 ? QCoreApplication::translate("RelativeDate", "last month") : ago(months, "", "%1 months ago");
    }
    const long long years = days / 365;
    // Years are 365-day blocks, so 730 days give "2 years ago".
    return years == 1 ? QCoreApplication::translate("RelativeDate", "last year") : ago(years, "", "%1 years ago");
}

}  // namespace sorvano
