/*
 * Merges a store's own entries with the entries read from the file. Own entries come first unless
 * an unseen stored entry is newer, seen stored entries follow both, and the whole list is capped
 * at maxEntries.
 */
#include "app/History/HistoryOrder.hpp"

#include <algorithm>

namespace sorvano {

std::vector<TranscriptionEntry> arrangeHistory(const std::vector<TranscriptionEntry>& own,
                                               const std::set<std::string>& deleted,
                                               const std::set<std::string>& seen,
                                               std::vector<TranscriptionEntry> stored, size_t maxEntries) {
    std::vector<const TranscriptionEntry*> mine;
    for (const auto& entry : own)
        if (!deleted.contains(entry.id)) mine.push_back(&entry);
    const auto ownIds = entryIds(own);
    // An own entry the file holds already (a save that wrote it yet failed) is placed as an own one.
    std::vector<TranscriptionEntry*> arrived, known;
    for (auto& entry : stored) {
        // Own ids are skipped here because the entry is placed from `own` instead; deleted ids are
        // dropped entirely.
        if (ownIds.contains(entry.id) || deleted.contains(entry.id)) continue;
        (seen.contains(entry.id) ? known : arrived).push_back(&entry);
    }
    std::vector<TranscriptionEntry> out;
    out.reserve(std::min(maxEntries, mine.size() + arrived.size() + known.size()));
    auto m = mine.begin();
    auto a = arrived.begin();
    auto k = known.begin();
    while (out.size() < maxEntries) {
        // An arrived entry goes ahead only when it is strictly newer: an own entry at 100 with
        // arrived entries at 105 and 100 gives 105, own 100, arrived 100. Known entries wait until
        // both other lists are used up.
        if (m != mine.end() && (a == arrived.end() || (*a)->timestamp <= (*m)->timestamp))
            out.push_back(**m++);
        else if (a != arrived.end())
            out.push_back(std::move(**a++));
        else if (k != known.end())
            out.push_back(std::move(**k++));
        else
            break;
    }
    return out;
}

std::set<std::string> entryIds(const std::vector<TranscriptionEntry>& entries) {
    std::set<std::string> ids;
    for (const auto& entry : entries) ids.insert(entry.id);
    return ids;
}

}  // namespace sorvano
