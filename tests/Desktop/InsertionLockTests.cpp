// The display's insertion lock on the real file system: where it lives, what it refuses, and that two
// holders of one display exclude each other.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "Desktop/Insertion/InsertionLock.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

// Reads the path's permission bits, including setuid, setgid and sticky, with lstat so that a
// link's own mode is read and not its target's. It gives 0 when the path can't be read, so a
// removed or missing folder never compares equal to 0700.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The screen after the dot is dropped and "unix:" counts as the local display, so ":0.0" and
// "unix:0.1" both become ":0". A host name stays, so "localhost:10.0" gives "localhost:10". An
// empty name stays empty.
TEST(InsertionLock, DisplayNamesOfOneDisplayAreOne) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {":0", ":0"}, {":0.0", ":0"}, {"unix:0.1", ":0"}, {"localhost:10.0", "localhost:10"},
        {"host.example:1", "host.example:1"}, {"", ""},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(normalisedDisplayName(name), expected) << name;
}

TEST(InsertionLock, LivesInAFolderOnlyThisUserMayEnter) {
    test::TempDir dir;
    const fs::path runtime = dir / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    // The fallback the lock must use when no runtime folder will do is "sorvano-" plus the
    // effective user id under TMPDIR. With euid 1000 that is "<tmp>/sorvano-1000".
    const fs::path fallback = dir / ("sorvano-" + std::to_string(::geteuid()));
    test::TempDir elsewhere;  // where a planted link leads

    struct Case {
        const char* label;
        EnvironmentMap env;
        std::function<void()> plant;  // what someone left at the fallback path first
        std::optional<fs::path> folder;
        // An empty problem matches whatever text comes back, because find("") returns 0.
        const char* problem;
    };
    const std::string tmp = dir.path().string();
    // A runtime folder is used only when it is absolute and closed to others; a relative or 0777
    // one falls back. A link at the fallback is refused outright, while a 0755 folder of this
    // user's is kept but closed to 0700.
    const std::vector<Case> cases{
        {"the runtime folder", {{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", tmp}}, {}, runtime, ""},
        {"no runtime folder", {{"TMPDIR", tmp}}, {}, fallback, ""},
        {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", tmp}}, {}, fallback, ""},
        {"a runtime folder open to all", {{"XDG_RUNTIME_DIR", open.string()}, {"TMPDIR", tmp}}, {}, fallback, ""},
        {"a link planted at the fallback",
         {{"TMPDIR", tmp}},
         [&] { fs::create_directory_symlink(elsewhere.path(), fallback); },
         std::nullopt,
         "no private folder for the insertion lock"},
        {"a folder of ours others may enter, closed first",
         {{"TMPDIR", tmp}},
         [&] {
             fs::create_directory(fallback);
             ::chmod(fallback.c_str(), 0755);
         },
         fallback,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with no fallback. remove_all on a link removes the link itself and not
        // what it points to, so `elsewhere` is untouched.
        fs::remove_all(fallback);
        if (c.plant) c.plant();
        std::string problem;
        EXPECT_EQ(privateRuntimeFolder(c.env, &problem), c.folder);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        if (c.folder == fallback) {
            EXPECT_EQ(modeOf(fallback), mode_t(0700));
        }
        // A real lock on the same environment must succeed exactly when a folder was found, and
        // fail with the same problem when none was.
        InsertionLock lock(":7", c.env);
        EXPECT_EQ(lock.acquire(std::chrono::milliseconds(0)), c.folder.has_value()) << lock.problem();
        if (!c.folder) {
            EXPECT_NE(lock.problem().find(c.problem), std::string::npos) << lock.problem();
        }
    }
    // Nothing was created through the planted link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(InsertionLock, OneHolderPerDisplay) {
    test::TempDir dir;
    const EnvironmentMap env{{"TMPDIR", dir.path().string()}, {"DISPLAY", ":3.0"}};
    InsertionLock first(":3", env);
    // An empty display name falls back to $DISPLAY ":3.0", which normalises to ":3", the same
    // display as `first`.
    InsertionLock sameDisplay({}, env);  // $DISPLAY, another screen of it
    InsertionLock otherDisplay(":4", env);
    ASSERT_TRUE(first.acquire(std::chrono::milliseconds(0))) << first.problem();
    EXPECT_TRUE(first.acquire(std::chrono::milliseconds(0))) << "a holder asking again keeps it";
    EXPECT_FALSE(sameDisplay.acquire(std::chrono::milliseconds(50)));
    EXPECT_EQ(sameDisplay.problem(), "another insertion on this display was still under way after 50 ms");
    EXPECT_TRUE(otherDisplay.acquire(std::chrono::milliseconds(0))) << otherDisplay.problem();
    first.release();
    EXPECT_TRUE(sameDisplay.acquire(std::chrono::milliseconds(0))) << sameDisplay.problem();
    // The lock file is 0600. Both holders of ":3" share one path, which is how they exclude each
    // other while ":4" does not.
    EXPECT_EQ(modeOf(sameDisplay.path()), mode_t(0600));
    EXPECT_EQ(sameDisplay.path(), first.path());
}

}  // namespace
}  // namespace sorvano
