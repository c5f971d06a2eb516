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
    /// Why each skipped entry that could be told apart was skipped ("entry 3: wordCount must be ..."),
    /// counting from 1 in file order; never its text.
    std::vector<std::string> problems;
    /// Entries that shared an id with an earlier one and were given one of their own.
    size_t reidentifiedEntries = 0;
    /// Anything was skipped or mended, or the file is not a JSON array at all: the original is worth
    /// keeping before it is replaced.
    bool damaged = false;
};

/// Reads entry by entry. A file that does not parse as a whole (truncated, a stray byte) still gives
/// every complete entry before and after the damage that can be told apart. An entry whose id an
/// earlier one has (in any letter case) gets a new id made from it, the same in every reader of the
/// file, so that each entry can be deleted on its own.
HistoryFileContents decodeHistoryFile(std::string_view bytes);
/// The compact stored form: a JSON array, newest first.
std::string encodeHistoryFile(const std::vector<TranscriptionEntry>& entries);

struct BoundedHistoryFile {
    std::string bytes;
    /// How many of the entries, the newest, it holds.
    size_t entries = 0;
};
/// The compact stored form of as many of the entries, newest first, as fit in maxBytes.
BoundedHistoryFile encodeHistoryFileWithin(const std::vector<TranscriptionEntry>& entries, size_t maxBytes);
/// The export: the same array pretty-printed, members sorted by name.
std::string encodeHistoryExport(const std::vector<TranscriptionEntry>& entries);

}  // namespace sorvano
