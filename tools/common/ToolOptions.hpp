#pragma once
// Command lines of the tools: positional arguments, "--flag" switches and "--name value" options.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvano {

class ToolUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ToolOptions {
public:
    /// `flags` take no value; `valueOptions` take the next argument (or "--name=value"). Anything else
    /// starting with "--" is a usage error.
    static ToolOptions parse(int argc, char** argv, const std::set<std::string>& flags,
                             const std::set<std::string>& valueOptions);

    /// For a tool's main(): parses, answers "--help" with the usage, and on a usage error (or a count of
    /// positional arguments other than `positionalCount`) prints "<tool>: <error>" and the usage and
    /// exits with status 2. "--help" is always accepted.
    static ToolOptions parseCommandLine(int argc, char** argv, const char* tool, std::set<std::string> flags,
                                        const std::set<std::string>& valueOptions, size_t positionalCount,
                                        const std::function<void()>& printUsage);
    /// Prints "<tool>: <message>" and the usage, then exits with status 2.
    [[noreturn]] static void usageFailure(const char* tool, const std::string& message,
                                          const std::function<void()>& printUsage);

    bool flag(const std::string& name) const { return flags_.count(name) > 0; }
    std::optional<std::string> value(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback) const;
    /// A number option; a usage error when present and not a number.
    std::optional<double> number(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> positionals_;
};

}  // namespace sorvano
