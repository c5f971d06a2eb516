/*
 * Runs a python interpreter with the mlx_lm package as a child process to format text. The
 * constructor settles availability once, cheapest check first, so a missing model identifier
 * starts no process. Warmup and generate both go through runMLXGenerate, which sends the prompt on
 * standard input, throws processFailed on a nonzero exit and strips an echo of the input from the
 * output. Exceptions from runChildProcess are not caught on this path, leaving them to a caller
 * such as a fallback chain.
 */
#include "PostProcessing/MLXFormatterEngine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "PostProcessing/ChildProcess.hpp"
#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {
namespace {

constexpr int64_t kMinimumTokens = 32;
constexpr int64_t kWarmupTokens = 8;

/// Output that is not UTF-8 counts as no output.
std::string decoded(const std::string& bytes) { return isValidUTF8(bytes) ? bytes : std::string(); }

// stat follows symbolic links, so a link to an executable regular file passes; access checks
// execute permission for the real user id.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// pythonPath_ starts as the given text and is replaced only once resolution succeeds; a limit of
// 10 tokens becomes 32.
MLXFormatterEngine::MLXFormatterEngine(const std::string& modelIdentifier, const std::string& pythonExecutable,
                                       int64_t maxTokens, bool shouldProbeModule)
    : pythonPath_(pythonExecutable),
      modelIdentifier_(trimmedText(modelIdentifier)),
      maxTokens_(std::max(kMinimumTokens, maxTokens)) {
    if (modelIdentifier_.empty()) {
        availabilityReason_ = "missing model identifier";
        return;
    }
    auto resolved = resolveExecutablePath(pythonExecutable);
    if (!resolved) {
        availabilityReason_ = "python executable not found: " + pythonExecutable;
        return;
    }
    pythonPath_ = *resolved;
    if (shouldProbeModule && !hasMLXModule(pythonPath_)) {
        availabilityReason_ = "mlx_lm module unavailable";
        return;
    }
    isAvailable_ = true;
}

std::optional<std::string> MLXFormatterEngine::resolveExecutablePath(const std::string& executable) {
    // Any "/" means a path, checked as given with no PATH search, so "bin/python3" resolves
    // against the working directory.
    if (executable.find('/') != std::string::npos) {
        if (isExecutableFile(executable)) return executable;
        return std::nullopt;
    }
    try {
        auto result = runChildProcess("/usr/bin/which", {executable}, {}, {});
        // A nonzero exit, output that is not UTF-8, or white space alone means not found, as does
        // a failure to start which, caught below.
        if (result.exitStatus != 0 || !isValidUTF8(result.standardOutput)) return std::nullopt;
        std::string path = trimmedText(result.standardOutput);
        if (path.empty()) return std::nullopt;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool MLXFormatterEngine::hasMLXModule(const std::string& pythonPath) {
    try {
        return runChildProcess(pythonPath, {"-c", "import mlx_lm"}, {}, {}).exitStatus == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::string MLXFormatterEngine::stripPromptEcho(const std::string& standardOutput, const std::string& inputText) {
    std::string trimmed = trimmedText(standardOutput);
    // Output that is all white space is returned untrimmed; runMLXGenerate trims it to empty
    // afterwards.
    if (trimmed.empty()) return standardOutput;
    if (trimmed == inputText) return trimmed;
    // The first occurrence wins: for input "hi" and output "Input text:\nhi\nHi." the answer is
    // "Hi."; an echo at the very end leaves nothing after it, so the whole trimmed output is kept.
    size_t at = trimmed.find(inputText);
    if (at == std::string::npos) return trimmed;
    std::string rest = trimmedText(std::string_view(trimmed).substr(at + inputText.size()));
    return rest.empty() ? trimmed : rest;
}

std::string MLXFormatterEngine::runMLXGenerate(const std::string& prompt, const std::string& text, int64_t maxTokens,
                                               std::stop_token cancel) const {
    // "--prompt -" makes the generator read the prompt from standard input.
    const std::vector<std::string> arguments{"-m",           "mlx_lm.generate",         "--model", modelIdentifier_,
                                             "--prompt",     "-",
                                             "--max-tokens", std::to_string(maxTokens), "--temp",  "0"};
    ChildProcessOptions options;
    options.standardInput = prompt;
    auto result = runChildProcess(pythonPath_, arguments, options, cancel);
    std::string output = decoded(result.standardOutput);
    if (result.exitStatus != 0) {
        std::string errorOutput = decoded(result.standardError);
        // Standard error supplies the message, or standard output when the error output is empty
        // or not UTF-8.
        throw AIFormatterError::processFailed(trimmedText(errorOutput.empty() ? output : errorOutput));
    }
    return trimmedText(stripPromptEcho(output, text));
}

void MLXFormatterEngine::warmup(std::stop_token cancel) const {
    if (!isAvailable_) return;
    runMLXGenerate("Warm up formatter.", "warmup", kWarmupTokens, cancel);
}

std::string MLXFormatterEngine::generate(const std::string& text, const std::string& prompt, TextFormattingMode,
                                         const std::optional<std::string>&, std::stop_token cancel) const {
    if (!isAvailable_) throw AIFormatterError::backendUnavailable();
    // The text is passed again on its own so that its echo can be cut from the output; mode and
    // custom prompt are not used here.
    return runMLXGenerate(prompt + "\n\nInput text:\n" + text, text, maxTokens_, cancel);
}

}  // namespace sorvano
