#include "Corrections/CorrectionRecordStore.hpp"

#include <nlohmann/json.hpp>

#include "Context/UnicodeWords.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "Shared/Logger.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {

CorrectionRecordStore::CorrectionRecordStore(UserDefaults& userDefaults, std::string key)
    : document_(userDefaults, std::move(key), kCorrectionRecordsShare) {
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
    trimPastShareLocked(*bytes);
}

void CorrectionRecordStore::trimPastShareLocked(const Bytes& stored) {
    // A version without shares may have let the records grow past theirs, so far that the settings
    // file passed its limit: they shrink at once, which is what brings such a file back within it.
    const auto most = document_.maxBytes();
    if (!most) return;
    const size_t size = document_.storedBytes(stored);
    if (size <= *most) return;
    std::vector<CorrectionRecord> dropped;
    const Bytes trimmed = storedFormLocked(&dropped);
    std::string message = "The correction records took " + std::to_string(size) +
                          " bytes of the settings file, more than their share of " + std::to_string(*most);
    if (!dropped.empty())
        message += ": dropped the " + std::to_string(dropped.size()) + " oldest correction records, captured from " +
                   iso8601(dropped.front().capturedAt) + " to " + iso8601(dropped.back().capturedAt) + "; " +
                   std::to_string(records_.size()) + " are kept";
    Log::warning("Corrections", message);
    document_.write(trimmed);
}

void CorrectionRecordStore::append(const CorrectionRecord& record) {
    Bytes bytes;
    uint64_t sequence = 0;
    {
        std::lock_guard guard(lock_);
        records_.push_back(record);
        if (records_.size() > maxRecords) records_.erase(records_.begin(), records_.end() - maxRecords);
        bytes = storedFormLocked();
        sequence = ++appendSequence_;
    }
    std::lock_guard documentGuard(document_.lock());
    if (sequence < writtenSequence_) return;
    writtenSequence_ = sequence;
    document_.write(bytes);
}

Bytes CorrectionRecordStore::storedFormLocked(std::vector<CorrectionRecord>* dropped) {
    // Each record is encoded on its own: one that cannot be (a text that is not UTF-8) still counts
    // in memory but is left out of the stored list, and the others are stored.
    std::vector<Bytes> items;
    items.reserve(records_.size());
    for (const auto& record : records_) {
        try {
            items.push_back(serializeJsonDocument(correctionRecordJson(record)));
        } catch (const JsonReadError&) {
            items.emplace_back();
        }
    }
    auto listFrom = [&](size_t first) {
        Bytes list{'['};
        for (size_t i = first; i < items.size(); ++i) {
            if (items[i].empty()) continue;
            if (list.size() > 1) list.push_back(',');
            list.insert(list.end(), items[i].begin(), items[i].end());
        }
        list.push_back(']');
        return list;
    };
    Bytes list = listFrom(0);
    const auto most = document_.maxBytes();
    if (!most) return list;
    // The oldest go until what they took covers the excess; the list is then measured again, as a
    // record's own measure may differ from its part of the list by a byte or two.
    size_t first = 0;
    const size_t emptyValue = document_.storedBytes({});
    for (size_t size = document_.storedBytes(list); size > *most && first < items.size();) {
        for (size_t freed = 0; freed < size - *most && first < items.size(); ++first) {
            if (!items[first].empty()) freed += document_.storedBytes(items[first]) - emptyValue;
        }
        list = listFrom(first);
        size = document_.storedBytes(list);
    }
    if (dropped) dropped->assign(records_.begin(), records_.begin() + std::ptrdiff_t(first));
    records_.erase(records_.begin(), records_.begin() + std::ptrdiff_t(first));
    return list;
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
