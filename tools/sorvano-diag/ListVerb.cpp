// list: stored events as the store reads them, newest first, one line each.

#include <iomanip>
#include <iostream>

#include "DiagVerbs.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano::diag {

// Prints one line per event: a millisecond timestamp, the type padded to 10 columns, the id and
// the stored payload JSON. Without --type, type stays empty. An unknown type name is a usage
// error.
int runList(const DiagArguments& arguments) {
    std::optional<ObservabilityEventType> type;
    if (auto text = arguments.value("type")) {
        type = fromRawValue<ObservabilityEventType>(*text);
        if (!type) throw UsageError("--type is one of error, breadcrumb, span, crash; not \"" + *text + "\"");
    }
    // The limit defaults to 20. Zero is passed through to the query, and only negative values are
    // rejected.
    int64_t limit = arguments.integer("limit", 20);
    if (limit < 0) throw UsageError("--limit cannot be negative");
    auto store = openStore(arguments, ObservabilityStore::Access::readOnly);
    if (!store) return 1;
    for (const auto& event : store->query(type, limit))
        std::cout << iso8601WithMilliseconds(event.createdAt) << "  " << std::left << std::setw(10)
                  << rawValue(event.type) << "  " << event.id << "  " << event.payloadJSON << "\n";
    return 0;
}

}  // namespace sorvano::diag
