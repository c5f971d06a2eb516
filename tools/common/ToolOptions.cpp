/*
 * Parses a tool's arguments into flags, named values and positional arguments, and turns usage
 * errors into a message, the usage text and exit status 2. parse only collects the arguments and
 * throws ToolUsageError. parseCommandLine wraps parse for main(), adding --help and the check on
 * the number of positional arguments. value and number read the collected values afterwards.
 * number throws the same error type, which parseCommandLine's handler no longer catches.
 */
#include "ToolOptions.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sorvano {

ToolOptions ToolOptions::parse(int argc, char** argv, const std::set<std::string>& flags,
                               const std::set<std::string>& valueOptions) {
    ToolOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // "-x" and a bare "--" become positionals. "--" does not end option parsing, so later
        // options are still parsed.
        if (argument.rfind("--", 0) != 0 || argument == "--") {
            options.positionals_.push_back(argument);
            continue;
        }
        std::string name = argument.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first '=': "--out=a=b" gives the name "out" and the value "a=b". "--help="
        // fails because a flag takes no value.
        if (auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (flags.count(name)) {
            if (inlineValue) throw ToolUsageError("--" + name + " takes no value");
            options.flags_.insert(name);
        } else if (valueOptions.count(name)) {
            if (inlineValue) {
                // A repeated option keeps its last value.
                options.values_[name] = *inlineValue;
            } else if (i + 1 < argc) {
                options.values_[name] = argv[++i];
            } else {
                throw ToolUsageError("--" + name + " needs a value");
            }
        } else {
            throw ToolUsageError("unknown option --" + name);
        }
    }
    return options;
}

ToolOptions ToolOptions::parseCommandLine(int argc, char** argv, const char* tool, std::set<std::string> flags,
                                          const std::set<std::string>& valueOptions, size_t positionalCount,
                                          const std::function<void()>& printUsage) {
    // The set is taken by value, so "help" can be added without changing the caller's set.
    flags.insert("help");
    try {
        ToolOptions options = parse(argc, argv, flags, valueOptions);
        if (options.flag("help")) {
            // Asked for, the usage is the output: it goes where output goes, not with the errors.
            std::fflush(stderr);
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            printUsage();
            std::exit(0);
        }
        // This runs after --help is handled, so help works with any number of arguments.
        if (options.positionals().size() != positionalCount) {
            throw ToolUsageError(positionalCount == 1 ? "one file name is needed"
                                                      : std::to_string(positionalCount) + " arguments are needed");
        }
        return options;
    } catch (const ToolUsageError& e) {
        // usageFailure never returns, so control cannot reach the end of this non-void function.
        usageFailure(tool, e.what(), printUsage);
    }
}

void ToolOptions::usageFailure(const char* tool, const std::string& message, const std::function<void()>& printUsage) {
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    printUsage();
    std::exit(2);
}

std::optional<std::string> ToolOptions::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string ToolOptions::value(const std::string& name, const std::string& fallback) const {
    return value(name).value_or(fallback);
}

std::optional<double> ToolOptions::number(const std::string& name) const {
    auto text = value(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text->c_str(), &end);
    // strtod stops at the first character that is not part of a number. Requiring it to end at the
    // string's end rejects "3x", the empty check rejects "", and isfinite rejects "inf" and "nan".
    if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(parsed)) {
        throw ToolUsageError("--" + name + " needs a number, not \"" + *text + "\"");
    }
    return parsed;
}

}  // namespace sorvano
