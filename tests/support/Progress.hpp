#pragma once
// Waits on targets that may be slow but keep going. On a loaded machine a field still showing the
// keys it was sent, or a program still starting, may need many times what it needs alone; a wait
// with a fixed limit then gives up on it while it is still getting on. These waits give up only once
// their target has shown no progress for a while (its stall limit), so a stuck target is given up on
// as soon as a fixed limit would, and a starved one is waited for as long as it keeps going.
//
//   waitWhileProgressing([&] { return field.text() == expected; },
//                        Progress().process(field.pid()).file(field.logFile()));

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sorvano::test {

/// How long a wait goes on without success: until its target has shown no progress for `stall`.
/// The cap, well beyond what any loaded machine needs yet within a suite's 300 s, only keeps a target
/// that is busy for ever (a broken run) from holding the suite until it is killed.
struct Patience {
    std::chrono::milliseconds stall = std::chrono::seconds(20);
    std::chrono::milliseconds cap = std::chrono::minutes(3);
};

/// The signs a target shows of getting on: readings that change as it works.
class Progress {
public:
    /// A count or size the target changes as it works (reports received, keys seen, windows).
    Progress& of(std::function<uint64_t()> reading);
    /// The processor time a process has used, in steps of `step`: work that shows nowhere else, such
    /// as loading a model. A step of a tenth of a second leaves out the odd timer of a process that
    /// only waits; a process that has no timers (a window manager) counts from its least work.
    Progress& process(pid_t pid, std::chrono::milliseconds step = std::chrono::milliseconds(100));
    /// The size of a file the target writes, such as its log.
    Progress& file(std::filesystem::path path);
    /// The other's signs too.
    Progress& with(const Progress& other);

    std::vector<uint64_t> read() const;

private:
    std::vector<std::function<uint64_t()>> readings_;
};

/// How a wait lets time pass between looks: a sleep by default, or a turn of an event loop.
using Pause = std::function<void(std::chrono::milliseconds)>;

/// Until `done` holds (true), or until `progress` has not changed for `patience.stall`, or
/// `patience.cap` has passed (false).
bool waitWhileProgressing(const std::function<bool()>& done, const Progress& progress, Patience patience = {},
                          const Pause& pause = {});

/// Until `progress` has not changed for `quiet` (true), or `patience.cap` has passed (false): a program
/// that has finished the work it was given (a browser building what it shows of its pages).
bool waitUntilQuiet(const Progress& progress, std::chrono::milliseconds quiet, Patience patience = {});

/// The processor time a process has used so far (its threads included); zero once it is gone.
std::chrono::milliseconds processorTime(pid_t pid);

/// The first line a starting process writes to `fd` (its display, its address), without the line's
/// end; read for as long as the process gets on with its start. Empty when it wrote none.
std::string firstLineFrom(int fd, pid_t writer);

}  // namespace sorvano::test
