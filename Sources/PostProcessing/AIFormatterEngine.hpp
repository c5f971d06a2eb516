#pragma once
// The interface of every AI formatter engine and the errors of AI formatting.

#include <exception>
#include <optional>
#include <stop_token>
#include <string>

#include "PostProcessing/TextFormattingMode.hpp"
#include "Shared/ReportableError.hpp"

namespace sorvano {

class AIFormatterError : public ReportableError {
public:
    enum class Kind { invalidConfiguration, processFailed, timedOut, backendUnavailable };

    static AIFormatterError invalidConfiguration(std::string detail);
    static AIFormatterError processFailed(std::string detail);
    static AIFormatterError timedOut();
    static AIFormatterError backendUnavailable();

    Kind kind() const { return kind_; }
    /// The text carried by invalidConfiguration and processFailed.
    const std::optional<std::string>& payload() const { return payload_; }
    /// The case name, followed for the two cases with a payload by the payload as a quoted literal in
    /// parentheses: "timedOut", "processFailed(\"exit 1\")". What logs and fallback reasons show.
    std::string diagnosticDescription() const;

private:
    AIFormatterError(Kind kind, std::optional<std::string> payload);
    Kind kind_;
    std::optional<std::string> payload_;
};

/// The diagnostic rendering of any error an engine may raise: an AIFormatterError's
/// diagnosticDescription(), else the error's own text.
std::string formatterErrorDiagnostic(const std::exception_ptr& error);

struct EngineAnswer {
    std::string text;
    bool followsPrompt = true;
};

/// Turns a text and an instruction prompt into formatted text. Engines are immutable after
/// construction and may be used from several threads at once.
///
/// The operations block the calling thread. A stop request on `cancel` asks a running operation to
/// wind down; an engine that has something to stop (a child process) stops it and then returns or
/// throws as it would have otherwise.
class AIFormatterEngine {
public:
    virtual ~AIFormatterEngine() = default;

    /// A short identifier, used in log lines and in the names of chains.
    virtual std::string name() const = 0;
    virtual bool isAvailable() const = 0;
    /// Why the engine is not available; nothing by default.
    virtual std::optional<std::string> availabilityReason() const { return std::nullopt; }
    /// Prepares the engine for a first request; does nothing by default. Throws on failure.
    virtual void warmup(std::stop_token /*cancel*/) const {}
    /// The formatted text. Throws AIFormatterError or the error of a failed system call.
    virtual std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                                 const std::optional<std::string>& customPrompt, std::stop_token cancel) const = 0;
    /// Whether answers follow the instruction prompt. One that works from the text alone cannot have
    /// revised an earlier insertion, which travels only in the prompt.
    virtual bool followsPrompt() const { return true; }
    /// generate(), with whether the engine that answered followed the prompt.
    virtual EngineAnswer answer(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                                const std::optional<std::string>& customPrompt, std::stop_token cancel) const {
        return EngineAnswer{generate(text, prompt, mode, customPrompt, cancel), followsPrompt()};
    }
};

}  // namespace sorvano
