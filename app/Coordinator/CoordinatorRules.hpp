#pragma once
// The coordinator's decisions that need no running system: environment readings, user-facing
// messages, the runtime engine fallback and the choice of what a final result does to the field.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/Insertion/TextInjecting.hpp"
#include "Shared/Environment.hpp"

namespace sorvano::coordinator {

inline constexpr const char* defaultModelId = "parakeet-tdt-0.6b";

/// SORVANO_UI_STOP_STALL_WARN_MS as a C-locale number with nothing before or after it; else 100.
double stopStallWarnMs(const EnvironmentMap& environment);
/// How long the application's end waits for a dictation still in flight (recognition, formatting,
/// insertion) before it drops what is left: 30 seconds, well inside the 90 seconds a system shutdown
/// gives a session's programs before it kills them; SORVANO_SHUTDOWN_DRAIN_LIMIT_MS, a whole number of
/// milliseconds, in its place.
std::chrono::milliseconds shutdownDrainLimit(const EnvironmentMap& environment);
/// How long the end then waits for the pipeline to close: for a stopped recognition to end, which it
/// does at its computation's next step, and for the microphone to be let go of. Generous, since
/// nothing may still compute as the process exits: a machine under heavy load can take seconds for
/// that step. With the drain, still inside a system shutdown's 90 seconds. A recognition still
/// computing past it ends the process without its teardown (AppCoordinator::endWhileStillComputing).
inline constexpr std::chrono::seconds pipelineCloseLimit{30};
/// A test process sets XCTestConfigurationFilePath to get the inert correction detector.
bool isRunningUnitTests(const EnvironmentMap& environment);

// User-facing texts.
inline constexpr const char* capsLockNeedsAccessibility =
    "Caps Lock hotkey requires Accessibility permission in Settings > Accessibility.";
inline constexpr const char* microphoneRefused =
    "Microphone permission is required. Enable a microphone in Settings > Sound.";
inline constexpr const char* soundServerNotAnswering =
    "The sound server is not answering, so nothing can be recorded. Check that PipeWire or PulseAudio is running.";
inline constexpr const char* initializingPipeline = "Initializing speech pipeline...";
inline constexpr const char* selectedModelNotInstalled = "Selected model is not installed. Download it from Settings > Model.";
inline constexpr const char* autoVADComingSoon = "Auto (VAD) mode is coming soon. Using Push to Talk for now.";
inline constexpr const char* loadingSusurraModel = "Loading Susurra model...";
inline constexpr const char* streamingGaveUp =
    "Streaming disabled after repeated decode failures. Continuing with final-only transcription.";
inline constexpr const char* switchingAfterRuntimeFailure = "Switching speech model after ONNX runtime failure...";
inline constexpr const char* noFallbackModel =
    "Parakeet runtime failed due to an ONNX model mismatch. Download and select a Susurra model in Settings > Model.";
inline constexpr const char* insertionFailed =
    "The text could not be inserted into the focused window. It is kept in the history.";

/// "Parakeet runtime failed on this device. Switched to <name>."
std::string switchedModelMessage(const std::string& displayName);
/// "Failed to start recording: <description>".
std::string startFailedMessage(const std::exception& error);
/// "Recording stopped: <description>" for a microphone that stopped on its own.
std::string recordingLostMessage(const std::exception& error);
/// "The text was not inserted: <why>. It is kept in the history."
std::string notInsertedMessage(const std::string& why);
/// For a text of which the field shows `arrived` of its `part.of` characters, the insertion having
/// stopped for `why` after sending the keys of `part.characters`: none shown is not inserted.
std::string partlyInsertedMessage(const std::string& why, const PartSent& part, size_t arrived);
/// For a text whose insertion stopped for `why` after sending the keys of `part`, into a field that
/// cannot be read: what arrived is not known, only what was sent.
std::string partlySentMessage(const std::string& why, const PartSent& part);
/// A field as one read showed it: its text, its caret (none where it showed none) and its selection.
struct FieldShown {
    std::optional<std::string> value;
    std::optional<int64_t> caret;
    std::string selected;
};
/// How many of the `sent` characters typed at the caret of a field read as `before` it shows, read
/// again as `after`: what lies between the text that was before the caret and the text that was after
/// it, where it still begins and ends with those, whatever its caret shows now (a field the focus has
/// left may show none, as Firefox's does once a click took the focus to a list beside it); else what
/// the text before its caret gained. At most `sent`; none where neither can be told.
std::optional<size_t> charactersArrived(const FieldShown& before, const FieldShown& after, size_t sent);
/// Whether the words of `text` appear, in order, in `fieldValue` (case, punctuation and spacing
/// aside): none of its keys was lost on the way.
bool fieldShowsText(const std::string& fieldValue, const std::string& text);

/// The error's printable description (its message).
std::string errorDescription(const std::exception& error);
/// For an ONNX Runtime error the runtime's own words, without the case's prefix; else the description.
std::string onnxErrorDetail(const std::exception& error);
/// The text of a failed Parakeet build. `integrityIssue` is asked only for a failed initialisation
/// or session creation.
std::string parakeetPipelineInitializationMessage(const std::exception& error,
                                                  const std::function<std::optional<std::string>()>& integrityIssue);

/// The known shape mismatch of some Parakeet exports under this runtime.
bool isParakeetRuntimeMismatch(const std::string& detail);

/// A catalogue entry as the fallback sees it.
struct ModelListing {
    std::string id;
    std::string name;
    bool isSusurra = false;
    bool isParakeet = false;
};

inline const std::vector<std::string>& susurraFallbackPreference() {
    static const std::vector<std::string> ids = {"susurra-large-v3-turbo", "susurra-small", "susurra-base"};
    return ids;
}

/// The preferred installed Whisper model, then any installed one in catalogue order; never `excluding`.
std::optional<std::string> bestInstalledSusurraFallbackModelId(const std::vector<ModelListing>& catalogue,
                                                               const std::function<bool(const std::string&)>& isInstalled,
                                                               const std::optional<std::string>& excluding);

/// What a final result does to the focused field.
enum class FinalResultAction {
    /// Nothing is inserted (filler only, or insertion off for the application); history still records it.
    skip,
    /// The first insertion of a new session.
    insertNew,
    /// The post-processed burst goes after the session's earlier text, which stays untouched.
    append,
    /// The earlier insertion is replaced by the formatter's revision of it together with the burst.
    replace,
    /// A revision that cannot be applied: the burst is post-processed again on its own and appended.
    reprocessAndAppend,
};

struct FinalResultFacts {
    bool continuing = false;
    bool recordingActive = false;
    bool shouldInject = true;
    /// The formatter answered with the whole earlier insertion revised.
    bool revisesPreviousInjection = false;
    /// The continuation rule accepts replacing while the user is still speaking (asked only then).
    std::function<bool()> liveReplacementAllowed;
    /// Whether the text before the caret still ends with the session's text and nothing is selected;
    /// none when the field cannot be read (asked only before a replacement).
    std::function<std::optional<bool>()> fieldStillHoldsSessionText;
};

FinalResultAction chooseFinalResultAction(const FinalResultFacts& facts);

/// Whether `fieldValue` up to `caret` (in code points) ends with `sessionText` and no text is selected.
bool fieldEndsWithSessionText(const std::string& fieldValue, std::optional<int64_t> caret,
                              const std::string& selectedText, const std::string& sessionText);

/// The field's text before the caret (the start of a selection); none when the field or the caret is
/// unknown (a caret beyond the field's end too). An empty field has nothing before its caret, known or
/// not.
std::optional<std::string> textBeforeCaret(const std::optional<std::string>& fieldValue, std::optional<int64_t> caret);

/// What is before the caret for a session's next burst: the read's text before the caret where it shows
/// the session's latest insertion (with whatever the user typed after it); none where it does not, as a
/// read taken before the application showed that insertion (a busy one, two results queued), so that the
/// session's own text decides.
std::optional<std::string> sessionTextBeforeCaret(const std::optional<std::string>& readBeforeCaret,
                                                  const std::string& lastInsertion);

/// What is before the caret for a session's next burst, from `read`, the text before the caret of the
/// read taken for it, as sessionTextBeforeCaret says; and where that is empty, nothing only where the
/// field the latest insertion went into showed text before its caret once it was in
/// (`shownAfterInsertion`): no application takes back what it showed, so the user emptied it (or this
/// is another field). A field that showed nothing then, or could not be read, may not show the
/// insertion yet (a busy application): `readAgain` is asked then, and decides as sessionTextBeforeCaret
/// does, so that a field still empty leaves it to the session's own text.
std::optional<std::string> nextBurstTextBeforeCaret(const std::optional<std::string>& read,
                                                    const std::optional<std::string>& shownAfterInsertion,
                                                    const std::string& lastInsertion,
                                                    const std::function<std::optional<std::string>()>& readAgain);

/// Whether the first text of a new session needs one space before it so as not to run into the word
/// before the caret: needsSpaceBetween the textBeforeCaret and `text`, so false at the start of the
/// field, after white space, and beside the scripts written without spaces. None when the text before
/// the caret is unknown.
std::optional<bool> needsSpaceBeforeNewSession(const std::optional<std::string>& fieldValue,
                                               std::optional<int64_t> caret, const std::string& text);

/// The session's whole text after appending `appended`, as the injection service puts it in the field:
/// after one space where needsSpaceBetween the text before the caret and `appended` says so; where that
/// is unknown, the session's own text stands before the caret.
std::string sessionTextAfterAppend(const std::string& sessionText, const std::string& appended,
                                   const std::optional<std::string>& beforeCaret = std::nullopt);

/// Pipeline values clamped at use: the capture chunk to 1...48000 samples, the VAD threshold to 0...1
/// (not a number gives 0.5).
int64_t clampedChunkSize(int64_t samples);
float clampedVADThreshold(double threshold);

}  // namespace sorvano::coordinator
