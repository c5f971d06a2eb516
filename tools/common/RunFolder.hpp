#pragma once
// A folder of one run of a tool in the temporary folder ($TMPDIR, else /tmp), "<prefix>-XXXXXX",
// removed when the run ends in order. A run killed outright (SIGKILL) cannot remove it: each run holds a
// lock on its folder while it lives, which the system drops with the process, and later runs remove the
// folders that no live run holds.

#include <filesystem>
#include <string>

namespace sorvano {

class RunFolder {
public:
    /// Makes the folder (0700) and holds it. Throws std::runtime_error saying why it could not.
    explicit RunFolder(const std::string& prefix);
    /// Removes the folder with everything in it.
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int lock_ = -1;
};

/// Removes what runs that have ended left in the temporary folder under `prefix`: folders of this user
/// named as RunFolder names them that no live run holds, with everything in them. A link is never
/// followed, and whatever else bears such a name stays. Anything it cannot remove stays; nothing is
/// reported.
void removeFoldersOfEndedRuns(const std::string& prefix);

}  // namespace sorvano
