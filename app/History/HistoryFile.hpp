#pragma once
// Encoding and forgiving decoding of history.json and of the history export.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/History/TranscriptionEntry.hpp"

namespace sorvano {

struct HistoryFileContents {
    /// Every entry that could be read, in file order.
    std::vector<TranscriptionEntry> entries;
    /// Entries that could not be read (a truncated tail counts as one).
    size_t skippedEntries = 0;
    /// Anything was skipped or mended, or the file is not a JSON array at all: the original is worth
    /// keeping before it is replaced.
    bool damaged = false;
};

/// Reads entry by entry. A file that does not parse as a whole (truncated, a stray byte) still gives
/// every complete entry before and after the damage that can be told apart.
HistoryFileContents decodeHistoryFile(std::string_view bytes);
/// The compact stored form: a JSON array, newest first.
std::string encodeHistoryFile(const std::vector<TranscriptionEntry>& entries);
/// The export: the same array pretty-printed, members sorted by name.
std::string encodeHistoryExport(const std::vector<TranscriptionEntry>& entries);

}  // namespace sorvano
