/*
 * Holds the coordinator's standalone rules, which need no running system. Environment values are
 * read with strict parsing and fall back to fixed defaults. User-facing messages are built from
 * exceptions and from counts of partly inserted text. Field readings are compared through
 * textBeforeCaret, which turns a caret counted in code points into a UTF-8 prefix;
 * charactersArrived, nextBurstTextBeforeCaret and needsSpaceBeforeNewSession all rely on it. The
 * only shared state is a C locale created once on first use and kept for the life of the process.
 */
#include "Coordinator/CoordinatorRules.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "ASR/OnnxRuntimeError.hpp"
#include "Context/UnicodeWords.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/WordSpacing.hpp"

namespace sorvano::coordinator {
namespace {

// Parses the whole string in the C locale, so "1.5" reads as 1.5 whatever decimal separator the
// user's locale uses. Leading white space is refused here because strtod_l would skip it, and
// trailing characters are refused by the *end check: "250" gives 250, while "250ms" and " 250"
// give none.
std::optional<double> parseCLocaleDouble(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // Made on first call and never freed, so later calls reuse it.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

// Both a missing variable and an unparsable value end at 100, since the default string "100" goes
// through the same parser.
double stopStallWarnMs(const EnvironmentMap& environment) {
    return parseCLocaleDouble(environmentValue(environment, "SORVANO_UI_STOP_STALL_WARN_MS").value_or("100"))
        .value_or(100);
}

std::chrono::milliseconds shutdownDrainLimit(const EnvironmentMap& environment) {
    constexpr std::chrono::milliseconds standard{30000};
    const auto value = environmentValue(environment, "SORVANO_SHUTDOWN_DRAIN_LIMIT_MS");
    // Only 1 to 9 plain digits are accepted, so there is no sign, no negative value and no stoll
    // overflow; the largest value is 999999999 ms. "0" is accepted and gives a zero limit.
    if (!value || value->empty() || value->size() > 9 ||
        !std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c); }))
        return standard;
    return std::chrono::milliseconds(std::stoll(*value));
}

bool isRunningUnitTests(const EnvironmentMap& environment) {
    // Only presence counts; an empty value still marks a test run.
    return environment.count("XCTestConfigurationFilePath") > 0;
}

std::string switchedModelMessage(const std::string& displayName) {
    return "Parakeet runtime failed on this device. Switched to " + displayName + ".";
}

std::string startFailedMessage(const std::exception& error) {
    return "Failed to start recording: " + errorDescription(error);
}

std::string notInsertedMessage(const std::string& why) {
    return "The text was not inserted: " + why + ". It is kept in the history.";
}

std::string partlyInsertedMessage(const std::string& why, const PartSent& part, size_t arrived) {
    // Nothing shown falls back to the plain not-inserted text rather than "Only 0 of N".
    if (arrived == 0) return notInsertedMessage(why);
    return "Only " + std::to_string(arrived) + " of the " + std::to_string(part.of) +
           " characters of the text were inserted: " + why + ". The whole text is kept in the history.";
}

std::string partlySentMessage(const std::string& why, const PartSent& part) {
    return "The keys of only " + std::to_string(part.characters) + " of the " + std::to_string(part.of) +
           " characters of the text were sent: " + why +
           ". The window cannot be read to tell how many arrived. The whole text is kept in the history.";
}

std::optional<size_t> charactersArrived(const FieldShown& before, const FieldShown& after, size_t sent) {
    const auto had = textBeforeCaret(before.value, before.caret);
    // An unreadable field afterwards, or an unknown caret before, means the count cannot be told.
    if (!had || !after.value) return std::nullopt;
    // A selection starts at the caret, and the text typed takes its place.
    std::string followed = before.value->substr(had->size());
    // The typed text replaces the selection, so what should follow it is the remainder after the
    // selected text.
    if (followed.starts_with(before.selected)) {
        followed.erase(0, before.selected.size());
        const std::string& now = *after.value;
        // Example: before "ab|cd" with nothing selected and after "abXYcd" gives had "ab" and
        // followed "cd"; the middle "XY" counts 2 graphemes, capped at sent.
        if (now.size() >= had->size() + followed.size() && now.starts_with(*had) && now.ends_with(followed))
            return std::min(graphemeCount(now.substr(had->size(), now.size() - had->size() - followed.size())), sent);
    }
    // Used when the surrounding text no longer frames the insertion: it counts only the graphemes
    // the text before the caret gained. Going from "ab" (2) to "abX" (3) gives 1, and a shrink
    // gives 0.
    const auto has = textBeforeCaret(after.value, after.caret);
    if (!has) return std::nullopt;
    const size_t count = graphemeCount(*had), shown = graphemeCount(*has);
    return shown > count ? std::min(shown - count, sent) : 0;
}

bool fieldShowsText(const std::string& fieldValue, const std::string& text) {
    // Not bounded by spaces: Chinese and its kind run a text into the words before it.
    return comparisonWords(fieldValue).find(comparisonWords(text)) != std::string::npos;
}

std::string recordingLostMessage(const std::exception& error) {
    return "Recording stopped: " + errorDescription(error);
}

std::string errorDescription(const std::exception& error) { return error.what(); }

std::string onnxErrorDetail(const std::exception& error) {
    if (const auto* onnx = dynamic_cast<const OnnxRuntimeError*>(&error)) return onnx->payload();
    return errorDescription(error);
}

std::string parakeetPipelineInitializationMessage(const std::exception& error,
                                                  const std::function<std::optional<std::string>()>& integrityIssue) {
    const std::string description = errorDescription(error);
    const std::string prefix = "Failed to initialize pipeline: ";
    const auto* onnx = dynamic_cast<const OnnxRuntimeError*>(&error);
    // Non-ONNX errors and inference failures get the bare description, and integrityIssue is never
    // called for them.
    if (!onnx || onnx->kind() == OnnxRuntimeError::Kind::inferenceFailed) return prefix + description;
    // An empty function counts as no issue, so the re-download advice follows.
    if (const auto issue = integrityIssue ? integrityIssue() : std::nullopt) return prefix + description + ". " + *issue;
    return prefix + description + ". Re-download the selected model from Settings > Model if this persists.";
}

bool isParakeetRuntimeMismatch(const std::string& detail) {
    // Lowercased byte by byte in ASCII. A match needs the node name and also one of the two
    // broadcast phrases.
    std::string lower = detail;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("/layers.0/self_attn/add_2") == std::string::npos) return false;
    return lower.find("broadcastiterator::append") != std::string::npos ||
           lower.find("attempting to broadcast an axis by a dimension other than 1") != std::string::npos;
}

std::optional<std::string> bestInstalledSusurraFallbackModelId(const std::vector<ModelListing>& catalogue,
                                                               const std::function<bool(const std::string&)>& isInstalled,
                                                               const std::optional<std::string>& excluding) {
    // The fixed preference order comes first and is checked with isInstalled even for ids absent
    // from the catalogue. After that, any Susurra entry is taken in catalogue order. The excluded
    // id is skipped in both passes.
    for (const auto& id : susurraFallbackPreference()) {
        if (excluding && id == *excluding) continue;
        if (isInstalled(id)) return id;
    }
    for (const auto& entry : catalogue) {
        if (!entry.isSusurra || (excluding && entry.id == *excluding)) continue;
        if (isInstalled(entry.id)) return entry.id;
    }
    return std::nullopt;
}

FinalResultAction chooseFinalResultAction(const FinalResultFacts& facts) {
    if (!facts.shouldInject) return FinalResultAction::skip;
    if (!facts.continuing) return FinalResultAction::insertNew;
    // Only a revision of the earlier insertion may take its place; anything else goes after it.
    if (!facts.revisesPreviousInjection) return FinalResultAction::append;
    // While recording, a missing liveReplacementAllowed counts as refusal.
    if (facts.recordingActive && !(facts.liveReplacementAllowed && facts.liveReplacementAllowed()))
        return FinalResultAction::reprocessAndAppend;
    const std::optional<bool> fieldHoldsText =
        facts.fieldStillHoldsSessionText ? facts.fieldStillHoldsSessionText() : std::nullopt;
    // Only a definite false blocks the replacement; an unreadable field or a missing callback
    // still replaces.
    if (fieldHoldsText.has_value() && !*fieldHoldsText) return FinalResultAction::reprocessAndAppend;
    return FinalResultAction::replace;
}

bool fieldEndsWithSessionText(const std::string& fieldValue, std::optional<int64_t> caret,
                              const std::string& selectedText, const std::string& sessionText) {
    // Any selection gives false, whatever the text.
    if (!selectedText.empty()) return false;
    const icu::UnicodeString field = icu::UnicodeString::fromUTF8(fieldValue);
    const int32_t codePoints = field.countChar32();
    // A missing caret means the end of the field. Out-of-range carets are clamped here, unlike in
    // textBeforeCaret. moveIndex32 converts code points to the UTF-16 index ICU works in.
    const int64_t position = std::clamp<int64_t>(caret.value_or(codePoints), 0, codePoints);
    const int32_t end = field.moveIndex32(0, static_cast<int32_t>(position));
    std::string before;
    field.tempSubString(0, end).toUTF8String(before);
    // A byte comparison of the UTF-8 suffix.
    return before.size() >= sessionText.size() &&
           before.compare(before.size() - sessionText.size(), sessionText.size(), sessionText) == 0;
}

std::optional<std::string> textBeforeCaret(const std::optional<std::string>& fieldValue, std::optional<int64_t> caret) {
    if (!fieldValue) return std::nullopt;
    // Nothing is before the caret of an empty field, wherever the application says the caret is or
    // cannot say yet (a browser's new window, as it settles, tells no caret).
    if (fieldValue->empty()) return std::string();
    if (!caret) return std::nullopt;
    const icu::UnicodeString field = icu::UnicodeString::fromUTF8(*fieldValue);
    // An out-of-range caret gives none rather than being clamped. For "héllo" with caret 2 the
    // result is "hé", which is three bytes.
    if (*caret < 0 || *caret > field.countChar32()) return std::nullopt;
    std::string before;
    field.tempSubString(0, field.moveIndex32(0, static_cast<int32_t>(*caret))).toUTF8String(before);
    return before;
}

std::optional<std::string> sessionTextBeforeCaret(const std::optional<std::string>& readBeforeCaret,
                                                  const std::string& lastInsertion) {
    // The insertion may appear anywhere before the caret, not only at its end, so later typing is
    // allowed. An empty lastInsertion always matches.
    if (!readBeforeCaret || readBeforeCaret->find(lastInsertion) == std::string::npos) return std::nullopt;
    return readBeforeCaret;
}

std::optional<std::string> nextBurstTextBeforeCaret(const std::optional<std::string>& read,
                                                    const std::optional<std::string>& shownAfterInsertion,
                                                    const std::string& lastInsertion,
                                                    const std::function<std::optional<std::string>()>& readAgain) {
    if (auto shown = sessionTextBeforeCaret(read, lastInsertion)) return shown;
    // A read that is unreadable, or non-empty without the insertion, gives none at once.
    if (!read || !read->empty()) return std::nullopt;
    // An empty read after the field had shown text returns the empty string, so the burst starts
    // as if at an empty field.
    if (shownAfterInsertion && !shownAfterInsertion->empty()) return read;
    // readAgain is called only here: the read was empty and the earlier read showed nothing or
    // could not be read.
    return sessionTextBeforeCaret(readAgain(), lastInsertion);
}

std::optional<bool> needsSpaceBeforeNewSession(const std::optional<std::string>& fieldValue,
                                               std::optional<int64_t> caret, const std::string& text) {
    const auto before = textBeforeCaret(fieldValue, caret);
    if (!before) return std::nullopt;
    return needsSpaceBetween(*before, text);
}

std::string sessionTextAfterAppend(const std::string& sessionText, const std::string& appended,
                                   const std::optional<std::string>& beforeCaret) {
    // With no beforeCaret, the spacing is judged against the session's own text; "hello" plus
    // "world" becomes "hello world" when needsSpaceBetween says so.
    return sessionText + (needsSpaceBetween(beforeCaret.value_or(sessionText), appended) ? " " : "") + appended;
}

int64_t clampedChunkSize(int64_t samples) { return std::clamp<int64_t>(samples, 1, 48000); }

float clampedVADThreshold(double threshold) {
    // std::clamp returns a NaN unchanged, because every comparison with it is false, so NaN is
    // caught first.
    if (std::isnan(threshold)) return 0.5f;
    return static_cast<float>(std::clamp(threshold, 0.0, 1.0));
}

}  // namespace sorvano::coordinator
