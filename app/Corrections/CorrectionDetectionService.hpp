#pragma once
// Learns from the user's manual corrections. Some seconds after an insertion the target field is read
// again; when its words differ from the inserted ones (not merely in case, punctuation or spacing, not
// only by text added around the insertion, and still sharing a quarter of its distinct words), the
// changed word pairs are stored as a correction record, and pairs seen often enough across all
// records become enabled whole-word entries of the personal dictionary.
//
// At most one detection is pending: a new insertion supersedes it, and the same text inserted into the
// same application again while one is pending raises a multiplier instead (the record found is then
// stored that many times). Create the service with std::make_shared: a pending detection holds it
// weakly and does nothing once it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Corrections/CorrectionDetecting.hpp"
#include "Corrections/CorrectionRecordStore.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/PersonalDictionary.hpp"

namespace sorvano {

class CorrectionDetectionService final : public CorrectionDetecting,
                                         public std::enable_shared_from_this<CorrectionDetectionService> {
public:
    using ThresholdProvider = std::function<int64_t()>;
    /// Runs `work` after `delaySeconds`. The default is a single-shot timer on the GUI thread.
    using ScheduleWork = std::function<void(double delaySeconds, std::function<void()> work)>;

    /// The records live under "sorvano.corrections.records" of `userDefaults`. Without a dictionary
    /// store records are still kept and nothing is learned. A negative or undefined delay counts as 0.
    CorrectionDetectionService(std::shared_ptr<CustomVocabularyStore> vocabularyStore, UserDefaults& userDefaults,
                               double captureDelaySeconds, ThresholdProvider autoLearnThresholdProvider,
                               ScheduleWork scheduleWork = {});

    void scheduleDetection(const std::string& injectedText, const std::optional<FrontmostAppInfo>& frontmostApp,
                           std::shared_ptr<DictationContextReading> contextReader,
                           const std::optional<std::string>& cachedClipboard) override;

    double captureDelaySeconds() const { return captureDelaySeconds_; }
    CorrectionRecordStore& recordStore() { return recordStore_; }
    const CorrectionRecordStore& recordStore() const { return recordStore_; }

    /// A record of the changed pairs, or none when the texts do not look like a manual correction.
    static std::optional<CorrectionRecord> buildCorrectionRecord(const std::string& injectedText,
                                                                 const std::string& observedText,
                                                                 const std::optional<std::string>& appBundleIdentifier,
                                                                 const std::optional<std::string>& appName);
    /// Lower-cased words of letters, marks and numbers joined with single spaces.
    static std::string normalizeForComparison(const std::string& text);
    /// Shared distinct words over the distinct words of the larger set; 0 when either is empty.
    static double wordSetSimilarity(const std::string& lhs, const std::string& rhs);

    /// The replaced words, most frequent first: word by word where both texts have a word, then, when
    /// the texts differ in length, the words found on one side only, paired in order.
    static std::vector<CorrectionPair> extractCorrectionPairs(const std::string& before, const std::string& after);
    /// Words of letters, marks and numbers; everything else separates them.
    static std::vector<std::string> tokenizeWords(const std::string& text);
    /// All capitals (more than one character): technical term; a leading capital: name; else custom.
    static PersonalDictionaryCategory inferredCategory(const std::string& correctedWord);

    /// Turns the record's pairs that have now been seen often enough, and that the dictionary does not
    /// hold yet, into enabled whole-word entries.
    void autoLearnDictionaryEntries(const CorrectionRecord& record);

private:
    struct DetectionSignature {
        std::string injectedText;
        std::optional<std::string> bundleIdentifier;
        bool operator==(const DetectionSignature&) const = default;
    };
    struct Detection {
        uint64_t generation = 0;
        std::shared_ptr<DictationContextReading> reader;
        std::optional<FrontmostAppInfo> frontmostApp;
        std::optional<std::string> cachedClipboard;
        std::string injectedText;
        int64_t multiplier = 1;
    };

    static void runDetection(const std::weak_ptr<CorrectionDetectionService>& service, const Detection& detection);
    void detect(const Detection& detection);
    void finishDetection(uint64_t generation);

    std::shared_ptr<CustomVocabularyStore> vocabularyStore_;
    CorrectionRecordStore recordStore_;
    double captureDelaySeconds_;
    ThresholdProvider autoLearnThresholdProvider_;
    ScheduleWork scheduleWork_;

    std::mutex pendingDetectionLock_;
    // Guarded by pendingDetectionLock_. The pending work item is its cancellation flag.
    std::shared_ptr<std::atomic<bool>> pendingDetectionWorkItem_;
    uint64_t detectionGeneration_ = 0;
    std::optional<DetectionSignature> pendingDetectionSignature_;
    int64_t pendingDetectionMultiplier_ = 0;
};

}  // namespace sorvano
