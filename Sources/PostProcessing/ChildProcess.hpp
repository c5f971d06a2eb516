#pragma once
// Runs one child process from an argument vector (never through a shell) and collects what it
// prints, draining both output pipes while it runs so that a chatty child cannot stall on a full pipe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sorvano {

struct ChildProcessResult {
    /// The exit status, or 128 plus the signal number for a child ended by a signal.
    int32_t exitStatus = 0;
    /// Raw bytes, not yet decoded.
    std::string standardOutput;
    std::string standardError;
};

struct ChildProcessOptions {
    /// Written to the child's standard input, which is then closed; without it the child reads
    /// from /dev/null.
    std::optional<std::string> standardInput;
    /// How long a cancelled child may take to end after SIGTERM before it gets SIGKILL.
    std::chrono::milliseconds terminationGrace{500};
};

/// Starts `executable` (a file path) with `arguments` (argv[1]...) and the process's current
/// environment, in a process group of its own, and blocks until it has exited and been reaped.
///
/// A stop request on `cancel`, whether it comes before or after the child has started, sends SIGTERM
/// to the child's group, then SIGKILL after the grace; the call still returns the child's result
/// (the status that the signal produced). Throws std::system_error when the child cannot be started.
ChildProcessResult runChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                   const ChildProcessOptions& options, std::stop_token cancel);

}  // namespace sorvano
