#include "DiagVerbs.hpp"

namespace sorvano::diag {

std::span<const DiagVerb> diagVerbs() {
    static const DiagVerb verbs[] = {
        {"record", "[--breadcrumbs N] [--errors N] [--spans N] [--db PATH]",
         "write sample breadcrumbs, errors and spans through the observability service",
         {"breadcrumbs", "errors", "spans"}, {}, runRecord},
        {"list", "[--type error|breadcrumb|span|crash] [--limit N] [--db PATH]",
         "print stored events, newest first", {"type", "limit"}, {}, runList},
        {"retention", "[--days D] [--max N] [--db PATH]",
         "delete events older than D days (30), then all but the newest N (10000)", {"days", "max"}, {},
         runRetention},
    };
    return verbs;
}

}  // namespace sorvano::diag
