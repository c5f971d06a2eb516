/*
 * scheduleDetection files each insertion under a fresh generation number and a cancellation flag,
 * and schedules a call after the capture delay. That call reaches detect only while the service
 * still exists and its flag is unset, and detect acts only if its generation is still the newest.
 * detect reads the field again, builds a record with buildCorrectionRecord, stores it and passes
 * it to auto-learning. finishDetection then clears the pending state. All pending state is shared
 * under pendingDetectionLock_.
 */
#include "Corrections/CorrectionDetectionService.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Context/UnicodeWords.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Identifiers.hpp"

namespace sorvano {
namespace {

// Records keep at most this many graphemes of each text; the pairs are still taken from the full
// texts.
constexpr size_t kStoredTextCharacters = 4000;

// Rounds the delay up to whole milliseconds and clamps it to what QTimer accepts: 0.0015 s gives 2
// ms, and a huge delay becomes INT_MAX ms.
void runOnGuiThreadLater(double delaySeconds, std::function<void()> work) {
    double ms = std::ceil(delaySeconds * 1000.0);
    int delay = ms >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
}

// Returns none for absent or whitespace-only text, so detect can fall back from the field value to
// the selection.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimmedText(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// NaN is tested first because std::max(0.0, NaN) would pass NaN through; negative delays become 0.
CorrectionDetectionService::CorrectionDetectionService(std::shared_ptr<CustomVocabularyStore> vocabularyStore,
                                                       UserDefaults& userDefaults, double captureDelaySeconds,
                                                       ThresholdProvider autoLearnThresholdProvider,
                                                       ScheduleWork scheduleWork)
    : vocabularyStore_(std::move(vocabularyStore)),
      recordStore_(userDefaults, CorrectionRecordStore::defaultKey),
      captureDelaySeconds_(std::isnan(captureDelaySeconds) ? 0.0 : std::max(0.0, captureDelaySeconds)),
      autoLearnThresholdProvider_(std::move(autoLearnThresholdProvider)),
      scheduleWork_(scheduleWork ? std::move(scheduleWork) : ScheduleWork(runOnGuiThreadLater)) {}

void CorrectionDetectionService::scheduleDetection(const std::string& injectedText,
                                                   const std::optional<FrontmostAppInfo>& frontmostApp,
                                                   std::shared_ptr<DictationContextReading> contextReader,
                                                   const std::optional<std::string>& cachedClipboard) {
    std::string trimmed = trimmedText(injectedText);
    // Blank insertions schedule nothing and leave any pending detection in place.
    if (trimmed.empty()) return;
    // The text is lower-cased, so "Hello" and "hello" inserted into the same application count as
    // a repeat.
    DetectionSignature signature{lowercasedText(trimmed),
                                 frontmostApp ? std::optional(frontmostApp->bundleIdentifier) : std::nullopt};

    Detection detection;
    detection.reader = std::move(contextReader);
    detection.frontmostApp = frontmostApp;
    detection.cachedClipboard = cachedClipboard;
    detection.injectedText = trimmed;
    {
        std::lock_guard guard(pendingDetectionLock_);
        // A repeat of the pending insertion raises the multiplier: the third identical insertion
        // before the first detection finishes gives 3.
        if (pendingDetectionSignature_ && *pendingDetectionSignature_ == signature) {
            detection.multiplier = pendingDetectionMultiplier_ + 1;
        } else {
            pendingDetectionSignature_ = signature;
            detection.multiplier = 1;
        }
        pendingDetectionMultiplier_ = detection.multiplier;
        // Setting the old flag keeps the superseded scheduled call from running detection at all.
        if (pendingDetectionWorkItem_) pendingDetectionWorkItem_->store(true);
        // Any older call that still runs fails the generation check in detect.
        detection.generation = ++detectionGeneration_;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(pendingDetectionLock_);
        pendingDetectionWorkItem_ = cancelled;
    }
    std::weak_ptr<CorrectionDetectionService> weakService = weak_from_this();
    // The closure holds the service weakly, so a pending timer does not keep it alive.
    scheduleWork_(captureDelaySeconds_, [weakService, cancelled, detection = std::move(detection)] {
        if (cancelled->load()) return;
        runDetection(weakService, detection);
    });
}

void CorrectionDetectionService::runDetection(const std::weak_ptr<CorrectionDetectionService>& service,
                                              const Detection& detection) {
    if (auto self = service.lock()) self->detect(detection);
}

void CorrectionDetectionService::detect(const Detection& detection) {
    {
        std::lock_guard guard(pendingDetectionLock_);
        // Only the newest detection reads the field.
        if (detectionGeneration_ != detection.generation) return;
    }
    std::optional<DictationContext> context;
    if (detection.reader) context = detection.reader->readContext(detection.frontmostApp, detection.cachedClipboard);
    const auto& app = detection.frontmostApp;
    // When the inserting application is known, a context read from another application is ignored.
    if (context && (!app || app->bundleIdentifier == context->bundleIdentifier)) {
        // The field value is preferred; the selected text is used only when the field is empty or
        // unreadable.
        std::optional<std::string> observed = nonEmptyTrimmed(context->fieldValue);
        if (!observed) observed = nonEmptyTrimmed(context->selectedText);
        if (observed) {
            auto record = buildCorrectionRecord(
                detection.injectedText, *observed, app ? app->bundleIdentifier : context->bundleIdentifier,
                app ? app->appName : context->appName);
            if (record) {
                // The record is appended once per repeated insertion, at least once, before
                // auto-learning counts the stored pairs.
                for (int64_t i = 0; i < std::max<int64_t>(1, detection.multiplier); ++i) recordStore_.append(*record);
                autoLearnDictionaryEntries(*record);
            }
        }
    }
    // Runs even when nothing was recorded, so the next insertion starts with multiplier 1.
    finishDetection(detection.generation);
}

void CorrectionDetectionService::finishDetection(uint64_t generation) {
    std::lock_guard guard(pendingDetectionLock_);
    // A newer insertion scheduled meanwhile keeps its own flag, signature and multiplier.
    if (detectionGeneration_ != generation) return;
    pendingDetectionWorkItem_.reset();
    pendingDetectionSignature_.reset();
    pendingDetectionMultiplier_ = 0;
}

std::string CorrectionDetectionService::normalizeForComparison(const std::string& text) { return comparisonWords(text); }

double CorrectionDetectionService::wordSetSimilarity(const std::string& lhs, const std::string& rhs) {
    auto distinct = [](const std::string& text) {
        std::vector<std::string> words = spaceSeparatedWords(text);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        return words;
    };
    std::vector<std::string> left = distinct(lhs);
    std::vector<std::string> right = distinct(rhs);
    // Example: "the cat sat" and "the dog sat" share "sat" and "the" out of three distinct words
    // each, giving 2/3.
    if (left.empty() || right.empty()) return 0.0;
    std::vector<std::string> shared;
    std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(shared));
    return static_cast<double>(shared.size()) / static_cast<double>(std::max(left.size(), right.size()));
}

std::optional<CorrectionRecord> CorrectionDetectionService::buildCorrectionRecord(
    const std::string& injectedText, const std::string& observedText,
    const std::optional<std::string>& appBundleIdentifier, const std::optional<std::string>& appName) {
    std::string injected = normalizeForComparison(injectedText);
    std::string observed = normalizeForComparison(observedText);
    // Identical normalized text means only case, punctuation or spacing changed.
    if (injected.empty() || observed.empty()) return std::nullopt;
    if (injected == observed) return std::nullopt;
    // The observed text holding the whole insertion means text was only added around it.
    if (observed.find(injected) != std::string::npos) return std::nullopt;
    // Below a quarter of shared words, the field most likely holds unrelated text.
    if (wordSetSimilarity(injected, observed) < 0.25) return std::nullopt;
    std::vector<CorrectionPair> pairs = extractCorrectionPairs(injectedText, observedText);
    if (pairs.empty()) return std::nullopt;
    CorrectionRecord record;
    record.id = makeUUID();
    record.capturedAt = SystemClock::shared().now();
    record.appBundleIdentifier = appBundleIdentifier;
    record.appName = appName;
    // Only the stored copies are cut to kStoredTextCharacters graphemes.
    record.injectedText = prefixGraphemes(injectedText, kStoredTextCharacters);
    record.observedText = prefixGraphemes(observedText, kStoredTextCharacters);
    record.pairs = std::move(pairs);
    return record;
}

}  // namespace sorvano
