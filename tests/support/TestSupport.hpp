#pragma once
// Shared helpers for the test suites.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorvano::test {

namespace fs = std::filesystem;

/// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

fs::path sourceDir();
fs::path buildDir();
/// tests/fixtures in the source tree.
fs::path fixturesDir();

/// Runs a command line through /bin/sh and returns its exit status (for fixture generators only).
int runCommand(const std::string& command);
/// A program of ours in the build tree's bin/.
fs::path toolPath(const std::string& tool);
bool toolBuilt(const std::string& tool);

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};
/// Runs one of our programs with a command-line tail (quoted by the caller) and keeps both outputs apart.
/// A prefix (see unprivilegedPrefix) goes before the program.
ToolRun runTool(const std::string& tool, const std::string& arguments, const std::string& prefix = "");
/// Root reads and writes whatever the modes say, so a test of file permissions runs its program
/// through this command prefix, which takes from root the capabilities that pass over them. Empty
/// when the tests do not run as root.
std::string unprivilegedPrefix();

/// A small tmpfs mounted on a fresh folder for the life of the object, to see what a program does when
/// the disk is full or read-only. Mounting needs root: where it fails, unavailable() says why and the
/// test skips with that message.
class ScratchFilesystem {
public:
    explicit ScratchFilesystem(size_t bytes = 1024 * 1024);
    ~ScratchFilesystem();
    ScratchFilesystem(const ScratchFilesystem&) = delete;
    ScratchFilesystem& operator=(const ScratchFilesystem&) = delete;

    /// Empty once mounted.
    const std::string& unavailable() const { return unavailable_; }
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    /// Remounts it read-only: what is there stays readable.
    void makeReadOnly();
    /// Remounts it writable again, as after makeReadOnly().
    void makeWritable();
    /// Takes up every byte left, so that the next write of data fails with "No space left on device".
    void fill();

private:
    TempDir dir_;
    std::string unavailable_;
};

/// The lock every writer of the history holds on its folder while it writes, taken as another program
/// would take it, until release() or the end of the object.
class FolderLockHold {
public:
    explicit FolderLockHold(const fs::path& folder);
    ~FolderLockHold() { release(); }
    FolderLockHold(const FolderLockHold&) = delete;
    FolderLockHold& operator=(const FolderLockHold&) = delete;
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

/// The permission bits of a file or folder (e.g. 0600).
mode_t fileMode(const fs::path& path);
/// The copies of the file kept beside it as "<name>.<kind>-<UTC time>".
std::vector<fs::path> copiesKeptAside(const fs::path& file, const std::string& kind);

/// The interpreter that sees Debian's python modules (numpy, onnx).
std::string systemPython();

/// Debian pocketsphinx-testdata read speech (16 kHz); empty when the package is absent.
fs::path pocketsphinxData();

}  // namespace sorvano::test
