#include "Corrections/CorrectionRecordStore.hpp"

#include <nlohmann/json.hpp>

#include "Context/UnicodeWords.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/JsonReading.hpp"

namespace sorvano {

CorrectionRecordStore::CorrectionRecordStore(UserDefaults& userDefaults, std::string key)
    : document_(userDefaults, std::move(key)) {
    std::lock_guard documentGuard(document_.lock());
    std::lock_guard guard(lock_);
    loadLocked();
}

void CorrectionRecordStore::loadLocked() {
    records_.clear();
    auto bytes = document_.read();
    if (!bytes) return;
    std::vector<std::string> problems;
    try {
        nlohmann::json document = parseJsonDocument(*bytes);
        if (!document.is_array()) {
            problems.push_back("not a JSON list");
        } else {
            for (size_t i = 0; i < document.size(); ++i) {
                try {
                    records_.push_back(correctionRecordFromJson(document[i]));
                } catch (const JsonReadError& error) {
                    problems.push_back("record " + std::to_string(i) + ": " + error.what());
                }
            }
        }
    } catch (const JsonReadError& error) {
        problems.push_back(error.what());
    }
    if (!problems.empty()) document_.markSeenBytesIncomplete("Corrections", problems);
}

void CorrectionRecordStore::append(const CorrectionRecord& record) {
    std::vector<CorrectionRecord> copy;
    uint64_t sequence = 0;
    {
        std::lock_guard guard(lock_);
        records_.push_back(record);
        if (records_.size() > maxRecords) records_.erase(records_.begin(), records_.end() - maxRecords);
        copy = records_;
        sequence = ++appendSequence_;
    }
    Bytes bytes;
    try {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : copy) array.push_back(correctionRecordJson(item));
        bytes = serializeJsonDocument(array);
    } catch (const JsonReadError&) {
        return;  // The record still counts in memory; there is no one to tell.
    }
    std::lock_guard documentGuard(document_.lock());
    if (sequence < writtenSequence_) return;
    writtenSequence_ = sequence;
    document_.write(bytes);
}

int64_t CorrectionRecordStore::countForPair(const std::string& original, const std::string& corrected) const {
    std::string wantedOriginal = composedText(lowercasedText(original));
    std::string wantedCorrected = composedText(lowercasedText(corrected));
    int64_t sum = 0;
    std::lock_guard guard(lock_);
    for (const auto& record : records_) {
        for (const auto& pair : record.pairs) {
            if (composedText(lowercasedText(pair.original)) == wantedOriginal &&
                composedText(lowercasedText(pair.corrected)) == wantedCorrected) {
                sum += pair.count;
            }
        }
    }
    return sum;
}

std::vector<CorrectionRecord> CorrectionRecordStore::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

}  // namespace sorvano
