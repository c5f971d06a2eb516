#pragma once
// The front door of AI formatting: asks one engine to rewrite cleaned dictation under a per-mode
// instruction, within a bounded time, and always returns text that can be inserted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "PostProcessing/AIFormatterEngine.hpp"
#include "PostProcessing/TextFormattingMode.hpp"

namespace sorvano {

/// Bounds in user-perceived characters (grapheme clusters); every value is at least 1.
class AIFormatterLimits {
public:
    AIFormatterLimits(int64_t maxInputCharacters, int64_t maxOutputCharacters, int64_t maxCustomPromptCharacters,
                      int64_t maxContextCharacters, int64_t maxPreviousInjectionCharacters,
                      int64_t maxPromptCharacters);

    /// Longer texts are not sent to the engine at all (they come back whole as a fallback).
    int64_t maxInputCharacters() const { return maxInputCharacters_; }
    /// An engine answer is cut to this length.
    int64_t maxOutputCharacters() const { return maxOutputCharacters_; }
    int64_t maxCustomPromptCharacters() const { return maxCustomPromptCharacters_; }
    int64_t maxContextCharacters() const { return maxContextCharacters_; }
    /// A longer previous insertion is not offered for revision (see AIFormatterOutput).
    int64_t maxPreviousInjectionCharacters() const { return maxPreviousInjectionCharacters_; }
    /// The whole instruction prompt after its parts are joined.
    int64_t maxPromptCharacters() const { return maxPromptCharacters_; }

    bool operator==(const AIFormatterLimits&) const = default;

private:
    int64_t maxInputCharacters_;
    int64_t maxOutputCharacters_;
    int64_t maxCustomPromptCharacters_;
    int64_t maxContextCharacters_;
    int64_t maxPreviousInjectionCharacters_;
    int64_t maxPromptCharacters_;
};

struct AIFormatterOutput {
    /// The text to insert. On a fallback it is the given text, whole and unchanged.
    std::string text;
    /// Milliseconds from entry into format() until the result was assembled.
    double latencyMs = 0;
    /// True when `text` is not an answer of the engine.
    bool usedFallback = false;
    /// Why the fallback was taken; present exactly when usedFallback is true.
    std::optional<std::string> errorDescription;
    /// True when a previous insertion was given but not revised, because it (or the prompt carrying
    /// it) would not fit its limit, or because the engine that answered works from the text alone
    /// (the rule-based end of a chain): `text` then covers only the new dictation, and the caller
    /// must keep the earlier insertion instead of replacing it.
    bool previousInjectionOmitted = false;

    bool operator==(const AIFormatterOutput&) const = default;
};

class AIFormatter {
public:
    /// The default time-out is raised to 100 ms when smaller. No warm-up is started here.
    AIFormatter(std::shared_ptr<const AIFormatterEngine> engine, int64_t defaultTimeoutMs, AIFormatterLimits limits);
    /// Stops a warm-up that is still running (ending its child process, if any) and waits for it.
    ~AIFormatter();
    AIFormatter(const AIFormatter&) = delete;
    AIFormatter& operator=(const AIFormatter&) = delete;

    /// Returns at once; starts the single background warm-up when the engine is available and no
    /// warm-up has succeeded or is running. A failed warm-up is tried again by the next call.
    void prewarmIfNeeded();

    /// Blocks the calling thread (never call it on the main thread) for at most the time-out plus
    /// the time a cancelled engine call needs to stop. Never throws: every failure is folded into
    /// the output. `timeoutMs` defaults to the formatter's default and is raised to 100 ms.
    AIFormatterOutput format(const std::string& text, TextFormattingMode mode,
                             const std::optional<std::string>& customPrompt = std::nullopt,
                             const std::optional<std::string>& context = std::nullopt,
                             const std::optional<std::string>& previousInjection = std::nullopt,
                             std::optional<int64_t> timeoutMs = std::nullopt);

    /// The instruction prompt for a mode; the text itself travels to the engine on its own.
    static std::string buildContextAwarePrompt(const std::string& text, TextFormattingMode mode,
                                               const std::optional<std::string>& customPrompt,
                                               const std::optional<std::string>& context,
                                               const std::optional<std::string>& previousInjection);

    const AIFormatterEngine& engine() const { return *engine_; }
    int64_t defaultTimeoutMs() const { return defaultTimeoutMs_; }
    const AIFormatterLimits& limits() const { return limits_; }

private:
    void runWarmup(std::stop_token stop);
    void markWarmupCompleted();
    void markWarmupFailed();

    const std::shared_ptr<const AIFormatterEngine> engine_;
    const int64_t defaultTimeoutMs_;
    const AIFormatterLimits limits_;
    std::mutex warmupLock_;
    bool didWarmup_ = false;
    bool warmupInFlight_ = false;
    /// Guards the handle below; serialises starting a warm-up.
    std::mutex warmupThreadMutex_;
    /// Declared last so that it stops and joins before anything it uses is destroyed.
    std::jthread warmupThread_;
};

}  // namespace sorvano
