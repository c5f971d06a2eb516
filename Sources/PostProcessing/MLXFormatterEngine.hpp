#pragma once
// Formats with a small local language model: every request is one run of an external python
// interpreter with the mlx_lm package ("-m mlx_lm.generate"), whose standard output is the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PostProcessing/AIFormatterEngine.hpp"

namespace sorvano {

class MLXFormatterEngine final : public AIFormatterEngine {
public:
    /// Decides availability once: it needs a model identifier, an interpreter that can be found and,
    /// when `shouldProbeModule` is set, one that can import mlx_lm. May run "/usr/bin/which" and the
    /// probe synchronously; never fails.
    MLXFormatterEngine(const std::string& modelIdentifier, const std::string& pythonExecutable, int64_t maxTokens,
                       bool shouldProbeModule);

    std::string name() const override { return "mlx"; }
    bool isAvailable() const override { return isAvailable_; }
    std::optional<std::string> availabilityReason() const override { return availabilityReason_; }
    /// One short generation; does nothing when the engine is not available.
    void warmup(std::stop_token cancel) const override;
    /// One child process. The prompt travels on its standard input, never on its command line, where
    /// every local user could read it. A stop request ends the child.
    std::string generate(const std::string& text, const std::string& prompt, TextFormattingMode mode,
                         const std::optional<std::string>& customPrompt, std::stop_token cancel) const override;

    /// The resolved interpreter, or the given text when it could not be resolved.
    const std::string& pythonPath() const { return pythonPath_; }
    const std::string& modelIdentifier() const { return modelIdentifier_; }
    /// At least 32.
    int64_t maxTokens() const { return maxTokens_; }

    /// A path (it holds a "/") when it names an executable file; a command name through "/usr/bin/which".
    static std::optional<std::string> resolveExecutablePath(const std::string& executable);
    static bool hasMLXModule(const std::string& pythonPath);
    /// Drops an echo of the input that the generator may print before its answer.
    static std::string stripPromptEcho(const std::string& standardOutput, const std::string& inputText);

private:
    std::string runMLXGenerate(const std::string& prompt, const std::string& text, int64_t maxTokens,
                               std::stop_token cancel) const;

    bool isAvailable_ = false;
    std::optional<std::string> availabilityReason_;
    std::string pythonPath_;
    std::string modelIdentifier_;
    int64_t maxTokens_;
};

}  // namespace sorvano
