#pragma once
// The order of the history: newest first by when each entry was added, which the entries' times tell
// only when every clock agrees.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "app/History/TranscriptionEntry.hpp"

namespace sorvano {

/// The history a store shows and saves: its own new entries (`own`, the last added first) ahead of
/// every stored entry it has seen, whatever their times say, so that an entry added with a clock set
/// back still stands first and the limit leaves out the oldest. Stored entries it has not seen, which
/// another process added while its own waited to be saved, are merged in by time among its own (an own
/// entry first within one second); the stored entries keep the order they have in `stored`. Ids in
/// `deleted` are left out, and whatever stands beyond `maxEntries`.
std::vector<TranscriptionEntry> arrangeHistory(const std::vector<TranscriptionEntry>& own,
                                               const std::set<std::string>& deleted,
                                               const std::set<std::string>& seen,
                                               std::vector<TranscriptionEntry> stored, size_t maxEntries);

/// The ids of the entries.
std::set<std::string> entryIds(const std::vector<TranscriptionEntry>& entries);

}  // namespace sorvano
