#pragma once
// The user's observed corrections, oldest first, at most 800, kept as one JSON array under a
// user-defaults key and rewritten whole at every append. Answers how often a word pair was seen.
//
// In a settings file of limited size the records also keep within their share of it
// (kCorrectionRecordsShare), measured as the file holds them: a text outside ASCII takes up to four
// times its bytes there, so 800 long records could fill the file several times over. Records that an
// earlier version let grow past their share are trimmed to it as they load.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Corrections/CorrectionRecord.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

class CorrectionRecordStore {
public:
    static constexpr const char* defaultKey = "sorvano.corrections.records";
    static constexpr size_t maxRecords = 800;

    /// Loads the stored array once. A record that does not decode is skipped (and the stored bytes kept
    /// under "<key>.backup" before they are first overwritten). Records past their share lose their
    /// oldest, which is logged, and are written back; nothing else is written here.
    CorrectionRecordStore(UserDefaults& userDefaults, std::string key);

    /// Adds the record last, drops the oldest beyond 800 and beyond the share of the settings file,
    /// and rewrites the stored array. A record that cannot be encoded stays in memory only.
    void append(const CorrectionRecord& record);
    /// The sum of the counts of every stored pair whose original and corrected words equal the given
    /// ones after lower-casing both sides; a record appended n times counts n times.
    int64_t countForPair(const std::string& original, const std::string& corrected) const;

    std::vector<CorrectionRecord> records() const;

private:
    void loadLocked();
    /// Drops the oldest of the loaded records, stored past their share, and writes the rest.
    void trimPastShareLocked(const Bytes& stored);
    /// The stored form of the records, after dropping the oldest that do not fit the share (handed to
    /// `dropped`, oldest first, when given).
    Bytes storedFormLocked(std::vector<CorrectionRecord>* dropped = nullptr);

    mutable StoredDocument document_;
    mutable std::mutex lock_;
    // Guarded by lock_.
    std::vector<CorrectionRecord> records_;
    uint64_t appendSequence_ = 0;
    // Guarded by document_.lock(): the sequence of the newest list written, so that a slower write of an
    // older list never lands after a newer one.
    uint64_t writtenSequence_ = 0;
};

}  // namespace sorvano
