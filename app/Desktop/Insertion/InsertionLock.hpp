#pragma once
// One insertion at a time on a display, across every process that inserts (the application, the
// command-line tools): keys from two insertions typed at once would interleave in the focused field,
// and a paste would save another's pasted text as the user's clipboard.
//
// The lock is an flock() on a file of the user's private runtime folder, one file per display. The
// kernel drops it when its holder dies, and taking it is one atomic step; an X selection would also
// be let go by a dying owner, but the server hands a selection to whoever asks, so it cannot make a
// second insertion wait.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Environment.hpp"

namespace sorvano {

/// The display a name reaches, without the screen: ":0", ":0.0" and "unix:0" are one display.
std::string normalisedDisplayName(std::string_view displayName);

/// A folder only this user may enter: $XDG_RUNTIME_DIR when it is one, else sorvano-<uid> in the
/// temporary folder ($TMPDIR, else /tmp), made 0700. A folder there that is a link, is not ours or is
/// open to others is never used. None, with the reason, when there is no such folder.
std::optional<std::filesystem::path> privateRuntimeFolder(const EnvironmentMap& env, std::string* problem = nullptr);

class InsertionLock {
public:
    /// `displayName` empty: $DISPLAY of `env`.
    explicit InsertionLock(std::string displayName = {}, EnvironmentMap env = processEnvironment());
    ~InsertionLock();
    InsertionLock(const InsertionLock&) = delete;
    InsertionLock& operator=(const InsertionLock&) = delete;

    /// Takes the display's insertions, waiting up to `limit` for the one under way to end. False,
    /// with `problem()` saying why, when it did not end in time or there is no place for the lock.
    bool acquire(std::chrono::milliseconds limit);
    void release();
    bool held() const { return descriptor_ >= 0; }
    const std::string& problem() const { return problem_; }
    /// The lock file; empty when there is no private folder for it.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    std::string problem_;
};

}  // namespace sorvano
