#pragma once
// Starting and stopping helper processes (servers, window managers) from a test process that already
// has threads: everything the child needs is built before the spawn.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Progress.hpp"

namespace sorvano::test {

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

/// Whether `program` is on PATH.
bool onPath(const std::string& program);

/// Starts argv[0] (looked up on PATH) with `overrides` applied to this process's environment, stdin
/// from /dev/null and both outputs appended to `logPath`. `inheritFd`, when not -1, is given to the
/// child as descriptor 3; `outputFd`, when not -1, is its standard output, and only its errors go to
/// the log. SIGPIPE starts with its default action, as from a shell. Returns the pid, or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const EnvironmentOverrides& overrides,
                   const std::filesystem::path& logPath, int inheritFd = -1, int outputFd = -1);

/// A pipe a child's output goes into, read here as the program it is piped into reads it, and closed
/// as that program ends (`tool | head -1`): the child's writes then fail, or raise SIGPIPE.
class OutputPipe {
public:
    OutputPipe();
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    /// For spawnProcess; closed here once the child has it (`childStarted`), so that the reader's
    /// going away is the only end the child meets.
    int writeEnd() const { return fds_[1]; }
    void childStarted();
    /// What the child has written so far, read without waiting.
    const std::string& text();
    /// The reader goes away.
    void closeReader();

private:
    int fds_[2] = {-1, -1};
    std::string text_;
};

/// Runs one of our programs with its output going into a pipe whose reader has already gone (`tool |
/// true`, once true has ended) and its errors into `logPath`; its exit status (128 + signal when killed).
int runToolIntoClosedPipe(const std::string& tool, const std::vector<std::string>& arguments,
                          const std::filesystem::path& logPath);

/// Waits for the child and returns its exit status (128 + signal when killed), or -1.
int waitForExit(pid_t pid);
/// The same, for a child that should end by itself: one that has used no processor time for 20 s
/// while it still runs (see Progress.hpp), nor shown any of the other signs of getting on in `also`,
/// is killed with SIGKILL, reaped, and comes back as nothing.
std::optional<int> waitForExitOrKill(pid_t pid, const Progress& also = {}, Patience patience = {});

/// How a child of this process that has ended ended (128 + signal when killed), leaving it to be
/// reaped; none while it runs.
std::optional<int> endedWith(pid_t pid);

/// SIGTERM, up to two seconds' grace, then SIGKILL; always reaps. Only for pids this process started.
void stopProcess(pid_t pid);
/// stopProcess, then SIGKILL for every process left in the group it was started in (spawnProcess
/// gives each its own), and a wait until none of them runs any more: a helper process a program
/// started (a clipboard monitor, a browser's content process) may outlive it and act on the next test's
/// display. An orphan that has ended counts as gone, whether or not anyone reaps it.
void stopProcessGroup(pid_t pid);

/// A child of this process held still, until the object goes, where its main loop waits for what
/// comes next: a poll on more than one descriptor, as GLib's main loop makes (Xlib waits for a reply
/// on its connection alone). A window manager (openbox) held there is inside none of its grabs of the
/// X server; stopped anywhere (SIGSTOP), it may be, and the server then answers no other client, the
/// test's own included, until it goes on. The way there is waited for while the process gets on.
class HeldAtItsWait {
public:
    explicit HeldAtItsWait(pid_t pid);
    ~HeldAtItsWait();
    HeldAtItsWait(const HeldAtItsWait&) = delete;
    HeldAtItsWait& operator=(const HeldAtItsWait&) = delete;

    bool held() const { return held_; }
    /// Why it is not held.
    const std::string& failure() const { return failure_; }

private:
    /// Until the process's next stop (a system call's entry or exit, a signal), for as long as it gets
    /// on; its wait status.
    std::optional<int> nextStop();

    pid_t pid_;
    bool attached_ = false;
    /// In one of the tracing's stops, where it may be let go.
    bool stopped_ = false;
    /// The signal it stopped for, to be passed on.
    int signal_ = 0;
    bool held_ = false;
    std::string failure_;
};

/// The last `bytes` of a log file, for failure messages.
std::string fileTail(const std::filesystem::path& file, size_t bytes = 800);

}  // namespace sorvano::test
