/*
 * Runs one formatting request. format() clamps the time-out, starts a background warm-up if none
 * has succeeded, refuses over-long input, cuts the custom prompt and context to their limits, and
 * drops a previous insertion that would not fit whole. It then builds the instruction prompt and
 * calls the engine on the calling thread under withTimeout. Every failure, the timer firing
 * included, returns the dictation unchanged as a fallback with a reason. Warm-up progress lives in
 * didWarmup_ and warmupInFlight_ under warmupLock_, while warmupThreadMutex_ serialises replacing
 * the single warm-up thread, which the destructor stops and joins.
 */
#include "PostProcessing/AIFormatter.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

// Floor for both the default and the per-call time-out: a request of 50 ms becomes 100 ms.
constexpr int64_t kMinimumTimeoutMs = 100;
/// Far beyond any real call; keeps deadline arithmetic from overflowing.
constexpr int64_t kLongestTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// An absent text stays absent; a present one keeps only its first maxCharacters grapheme clusters.
std::optional<std::string> clamp(const std::optional<std::string>& text, int64_t maxCharacters) {
    if (!text) return std::nullopt;
    return prefixGraphemes(*text, static_cast<size_t>(maxCharacters));
}

// Absent and empty are treated alike, so an empty context or previous insertion adds no prompt
// part.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

/// Runs operation(stopToken) on the calling thread while a timer waits beside it. When the timer
/// expires first it requests the stop and the call fails with timedOut, but only after the operation
/// has wound down: no thread or child process outlives the call. A value the operation still
/// produces after the expiry is discarded.
template <typename Operation>
auto withTimeout(int64_t milliseconds, Operation&& operation) -> decltype(operation(std::stop_token{})) {
    std::stop_source cancel;
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool expired = false;
    // wait_for with a predicate returns false only when the time ran out while finished was still
    // false; expired is set under the lock, and the lock is released before request_stop is
    // called.
    std::thread timer([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return finished; })) {
            expired = true;
            lock.unlock();
            cancel.request_stop();
        }
    });

    // Held in an optional so that no result has to be constructed before the operation returns.
    std::optional<decltype(operation(std::stop_token{}))> value;
    std::exception_ptr error;
    // Exceptions are caught here so the timer is always told to finish and is always joined;
    // destroying a joinable std::thread would call std::terminate.
    try {
        value.emplace(operation(cancel.get_token()));
    } catch (...) {
        error = std::current_exception();
    }
    {
        // finished is written under the mutex so the timer's predicate cannot miss it between its
        // check and its wait.
        std::lock_guard lock(mutex);
        finished = true;
    }
    changed.notify_all();
    timer.join();

    // An expiry wins over both a late value and the operation's own error, so the caller sees
    // timedOut whenever the timer fired.
    if (expired) throw AIFormatterError::timedOut();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

std::string modeInstruction(TextFormattingMode mode, const std::optional<std::string>& customPrompt) {
    switch (mode) {
        case TextFormattingMode::raw: return "Return text exactly as-is.";
        case TextFormattingMode::clean:
            return "You are a dictation formatter. Fix grammar, punctuation, and capitalization while preserving "
                   "the speaker's meaning. Remove filler words (um, uh, like, you know). Output ONLY the corrected "
                   "text, nothing else.";
        case TextFormattingMode::email:
            return "You are a dictation formatter. Rewrite as a concise professional email. Output ONLY the email "
                   "text, nothing else.";
        case TextFormattingMode::code:
            return "You are a dictation formatter. Rewrite as concise code comments. Output ONLY the comments, "
                   "nothing else.";
        case TextFormattingMode::bullets:
            return "You are a dictation formatter. Rewrite as concise bullet points. Output ONLY the bullet "
                   "points, nothing else.";
        case TextFormattingMode::custom:
            // A custom prompt becomes the whole instruction, word for word; format() has already
            // cut it to maxCustomPromptCharacters.
            if (customPrompt) return *customPrompt;
            return "Apply user custom formatting preferences. Output ONLY the formatted text, nothing else.";
    }
    return {};
}

}  // namespace

// Each bound is raised to at least 1, so a limit of 0 or a negative one still admits one
// character.
AIFormatterLimits::AIFormatterLimits(int64_t maxInputCharacters, int64_t maxOutputCharacters,
                                     int64_t maxCustomPromptCharacters, int64_t maxContextCharacters,
                                     int64_t maxPreviousInjectionCharacters, int64_t maxPromptCharacters)
    : maxInputCharacters_(std::max<int64_t>(1, maxInputCharacters)),
      maxOutputCharacters_(std::max<int64_t>(1, maxOutputCharacters)),
      maxCustomPromptCharacters_(std::max<int64_t>(1, maxCustomPromptCharacters)),
      maxContextCharacters_(std::max<int64_t>(1, maxContextCharacters)),
      maxPreviousInjectionCharacters_(std::max<int64_t>(1, maxPreviousInjectionCharacters)),
      maxPromptCharacters_(std::max<int64_t>(1, maxPromptCharacters)) {}

AIFormatter::AIFormatter(std::shared_ptr<const AIFormatterEngine> engine, int64_t defaultTimeoutMs,
                         AIFormatterLimits limits)
    : engine_(std::move(engine)),
      defaultTimeoutMs_(std::max(kMinimumTimeoutMs, defaultTimeoutMs)),
      limits_(limits) {}

// Joining here, in the destructor body, lets engine_->warmup see the stop and end before the
// engine and the mutexes it uses are destroyed.
AIFormatter::~AIFormatter() {
    std::lock_guard lock(warmupThreadMutex_);
    if (warmupThread_.joinable()) {
        warmupThread_.request_stop();
        warmupThread_.join();
    }
}

// Locks are taken in the order warmupThreadMutex_ then warmupLock_, and runWarmup takes only
// warmupLock_, so the two threads cannot deadlock. After a success didWarmup_ is set and
// warmupInFlight_ stays true, so no further warm-up starts; after a failure only warmupInFlight_
// is cleared, which lets the next call retry.
void AIFormatter::prewarmIfNeeded() {
    if (!engine_->isAvailable()) return;
    std::lock_guard threadLock(warmupThreadMutex_);
    {
        std::lock_guard lock(warmupLock_);
        if (didWarmup_ || warmupInFlight_) return;
        warmupInFlight_ = true;
    }
    // Replacing the handle joins the previous warm-up, which has already failed and is ending.
    warmupThread_ = std::jthread([this](std::stop_token stop) { runWarmup(stop); });
}

void AIFormatter::runWarmup(std::stop_token stop) {
    if (stop.stop_requested()) return;  // the formatter is going away
    // Any exception from the engine, including one raised after a stop, is caught so it cannot
    // leave the thread and end the process; it counts as a failed warm-up.
    try {
        engine_->warmup(stop);
        markWarmupCompleted();
        Log::info("LLM", "warmup completed for backend=" + engine_->name());
    } catch (...) {
        markWarmupFailed();
        Log::warning("LLM", "warmup failed for backend=" + engine_->name() +
                                " error=" + formatterErrorDiagnostic(std::current_exception()));
    }
}

void AIFormatter::markWarmupCompleted() {
    std::lock_guard lock(warmupLock_);
    didWarmup_ = true;
}

void AIFormatter::markWarmupFailed() {
    std::lock_guard lock(warmupLock_);
    warmupInFlight_ = false;
}

// Parts are joined by blank lines in a fixed order: instruction, context, previous insertion, then
// the request for the full result. For clean with context "Subject: X" and no previous text, the
// prompt is the clean instruction, "\n\n", then "Subject: X".
std::string AIFormatter::buildContextAwarePrompt(const std::string& /*text*/, TextFormattingMode mode,
                                                 const std::optional<std::string>& customPrompt,
                                                 const std::optional<std::string>& context,
                                                 const std::optional<std::string>& previousInjection) {
    // In raw mode the context and the previous insertion are ignored, and only the as-is
    // instruction is sent.
    if (mode == TextFormattingMode::raw) return modeInstruction(mode, customPrompt);
    std::vector<std::string> parts{modeInstruction(mode, customPrompt)};
    if (hasText(context)) parts.push_back(*context);
    if (hasText(previousInjection)) {
        parts.push_back("Previously inserted text (may need revision): \"" + *previousInjection + "\"");
        parts.push_back(
            "If previous text is provided, output the FULL revised result that includes retained prior content "
            "and new dictation. Do not output only an incremental fragment.");
    }
    std::string prompt;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) prompt += "\n\n";
        prompt += parts[i];
    }
    return prompt;
}

AIFormatterOutput AIFormatter::format(const std::string& text, TextFormattingMode mode,
                                      const std::optional<std::string>& customPrompt,
                                      const std::optional<std::string>& context,
                                      const std::optional<std::string>& previousInjection,
                                      std::optional<int64_t> timeoutMs) {
    Stopwatch stopwatch;
    // An omitted time-out takes the default; the result is held between 100 ms and the upper
    // bound, so 30 becomes 100.
    const int64_t timeout =
        std::clamp(timeoutMs.value_or(defaultTimeoutMs_), kMinimumTimeoutMs, kLongestTimeoutMs);
    // Called on every request; it returns at once and starts a thread only when no warm-up has
    // succeeded or is running.
    prewarmIfNeeded();

    bool previousOmitted = false;
    // A fallback always hands back the dictation whole: cutting it would lose the user's words.
    auto fallback = [&](std::string reason) {
        return AIFormatterOutput{text, stopwatch.elapsedMs(), true, std::move(reason), previousOmitted};
    };

    if (!engine_->isAvailable()) {
        return fallback(engine_->availabilityReason().value_or("formatter backend unavailable"));
    }
    const size_t inputLength = graphemeCount(text);
    if (inputLength > static_cast<size_t>(limits_.maxInputCharacters())) {
        return fallback("input exceeds formatter limit (" + std::to_string(inputLength) + " > " +
                        std::to_string(limits_.maxInputCharacters()) + " characters)");
    }

    const auto clampedCustomPrompt = clamp(customPrompt, limits_.maxCustomPromptCharacters());
    const auto clampedContext = clamp(context, limits_.maxContextCharacters());
    // The engine is asked for the full revised result and the caller replaces the earlier insertion
    // with it, so the earlier insertion is offered only whole: a cut copy would delete its tail.
    std::optional<std::string> previous = previousInjection;
    // Skipped in raw mode, whose prompt never carries the previous insertion.
    if (mode != TextFormattingMode::raw && hasText(previous) &&
        graphemeCount(*previous) > static_cast<size_t>(limits_.maxPreviousInjectionCharacters())) {
        previous.reset();
        previousOmitted = true;
    }
    std::string prompt = buildContextAwarePrompt(text, mode, clampedCustomPrompt, clampedContext, previous);
    // When the prompt carrying the previous insertion is over the prompt limit, it is rebuilt
    // without it instead of being cut, because cutting from the end would clip the insertion or
    // the full-result request after it.
    if (hasText(previous) && graphemeCount(prompt) > static_cast<size_t>(limits_.maxPromptCharacters())) {
        previous.reset();
        previousOmitted = true;
        prompt = buildContextAwarePrompt(text, mode, clampedCustomPrompt, clampedContext, previous);
    }
    // The rebuilt prompt can still be too long because of the instruction and context, so it is
    // cut to the limit in every case.
    prompt = prefixGraphemes(prompt, static_cast<size_t>(limits_.maxPromptCharacters()));

    EngineAnswer answer;
    try {
        // The engine gets the whole text, which has already passed the maxInputCharacters check.
        answer = withTimeout(timeout, [&](std::stop_token cancel) {
            return engine_->answer(text, prompt, mode, clampedCustomPrompt, cancel);
        });
    } catch (...) {
        return fallback(formatterErrorDiagnostic(std::current_exception()));
    }
    // An engine that worked from the text alone answered for the new dictation only.
    if (!answer.followsPrompt && hasText(previous)) previousOmitted = true;
    std::string trimmed = trimmedText(answer.text);
    // An answer that is empty after trimming would erase the dictation, so the dictation is
    // returned as a fallback instead.
    if (trimmed.empty()) return fallback("formatter produced empty output");
    // Only an engine answer is cut to maxOutputCharacters; fallbacks are never cut.
    return AIFormatterOutput{prefixGraphemes(trimmed, static_cast<size_t>(limits_.maxOutputCharacters())),
                             stopwatch.elapsedMs(), false, std::nullopt, previousOmitted};
}

}  // namespace sorvano
