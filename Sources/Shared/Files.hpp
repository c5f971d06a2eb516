#pragma once
// Where Sorvano keeps its files, and how it writes them.

#include <filesystem>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Shared/Environment.hpp"

namespace sorvano {

namespace fs = std::filesystem;

/// $XDG_DATA_HOME/Sorvano, else ~/.local/share/Sorvano (the Application Support folder of the design).
fs::path applicationDataDirectory(const EnvironmentMap& env = processEnvironment());
/// share/sorvano beside the running program (<exe dir>/../share/sorvano), where bundled resources live.
fs::path bundledResourceDirectory();

/// Whether anything is at the path; a path that cannot be looked at counts as nothing there.
inline bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

/// Creates the folder and any missing parents, each folder it creates 0700. A folder that exists keeps
/// its mode, also when reached through a link: it may be a folder the user shares. Throws
/// std::filesystem_error, also when a part of the path is not a folder.
void ensurePrivateDirectory(const fs::path& dir);

/// This user's own folder in the temporary folder, ${TMPDIR:-/tmp}/sorvano-<uid>, for the few files
/// every process of the user must find even without a usable $XDG_RUNTIME_DIR (the instance socket,
/// the insertion lock). Made 0700 when missing and narrowed to 0700 when it is this user's but wider;
/// nothing when a link, another user's folder or anything else stands in its place (`problem` says
/// why). Nothing is ever made or changed through what stands there.
std::optional<fs::path> privateTemporaryFolder(const EnvironmentMap& env, std::string* problem = nullptr);

/// A file that replaces `path` only once it is whole: written through a temporary file beside it (with
/// the given mode), renamed into place by commit(). Dropped without a commit, it removes the temporary
/// file and leaves the old one as it was. Only a regular file, or nothing yet, is replaced; a link is
/// followed, so it stays a link and its target gets the contents. Throws std::runtime_error with a
/// readable message.
class ReplacementFile {
public:
    ReplacementFile(const fs::path& path, fs::perms mode);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    /// Where the contents go until the commit, for writers that take a descriptor.
    int descriptor() const { return descriptor_; }
    void write(std::string_view contents);
    /// Flushes the contents to the disk and puts the file in place.
    void commit();

private:
    [[noreturn]] void fail(const char* what);

    fs::path target_;
    std::string temporary_;
    int descriptor_ = -1;
};

/// Removes the temporary files that replacements of `path`, and of the copies keepCorruptCopy keeps of
/// it, left beside it when their process died before the commit (".history.json.Ab12Cd" and
/// ".history.json.corrupt-20261212T184159Z.Ab12Cd" for history.json). Only for a caller that knows no
/// other such replacement is under way: one that holds a lock every writer of the file takes while it
/// writes. Anything it cannot remove stays; nothing is reported.
void removeAbandonedReplacements(const fs::path& path);

/// Writes through a temporary file in the same folder and renames it into place, with the given mode.
/// Throws std::runtime_error with a readable message on failure; the previous file is left intact.
void writeFileAtomically(const fs::path& path, std::string_view contents, fs::perms mode = fs::perms(0600));

/// Copies a file that could not be read as a document beside itself, as "<name>.corrupt-<UTC time>"
/// (e.g. "history.json.corrupt-20261212T184159Z", mode 0600), so that the next save cannot destroy
/// what the user may still recover from it. Returns the copy's path; nothing when the copy failed.
std::optional<fs::path> keepCorruptCopy(const fs::path& path, double secondsSince1970);
/// Keeps `contents`, as read from `path`, beside it as "<name>.<kind>-<UTC time>" (mode 0600), before
/// the file is rewritten in a way that drops some of it. A copy of the same kind that already holds
/// these bytes is kept instead of a new one: a file read again at every start is copied once. Returns
/// the copy's path; throws std::runtime_error with a readable message when no copy could be written.
fs::path keepCopyAside(const fs::path& path, std::string_view contents, std::string_view kind,
                       double secondsSince1970);
/// A file that cannot be read as a document: its message names the file and says why ("cannot read
/// X: it is a named pipe, not a regular file", "... it is larger than 1 MiB").
class FileReadError : public std::runtime_error {
public:
    FileReadError(const std::string& message, int systemError)
        : std::runtime_error(message), systemError_(systemError) {}
    /// The errno of a failed open or read (ENOENT: there is no such file); 0 when the file was refused.
    int systemError() const { return systemError_; }

private:
    int systemError_;
};

/// Sizes for the limits of readDocumentFile, written as they are shown ("64 MiB").
inline constexpr size_t kibibytes(size_t n) { return n * 1024; }
inline constexpr size_t mebibytes(size_t n) { return n * 1024 * 1024; }
std::string describeByteSize(size_t bytes);

/// The whole of a regular file of at most maxBytes, also through a link, opened as openRegularFile
/// opens it (a named pipe, a device or a folder is refused); an endless or oversized file is refused
/// after maxBytes + 1 bytes. Throws FileReadError.
std::string readDocumentFile(const fs::path& path, size_t maxBytes);
/// The same, or nothing when the file cannot be read.
std::optional<std::string> readWholeFile(const fs::path& path, size_t maxBytes = mebibytes(256));
/// Why a file cannot be written beside where `path` is, found by trying (a temporary file of the size
/// given, written, flushed and removed), then whether the file itself may be written: "cannot write
/// PATH: Read-only file system", "...: Permission denied". For writers that only learn that they
/// failed, not why.
std::string whyNotWritable(const fs::path& path, size_t bytes);
/// Whether the two paths name one file: the same file reached through links or by other spellings,
/// or, while neither is there, the same place.
bool sameFile(const fs::path& a, const fs::path& b);
/// Why the file cannot be opened for reading, as the system says it in lower case ("permission
/// denied", "no such file or directory"); nothing when it can. Never waits for a pipe's writer.
std::optional<std::string> whyUnreadable(const fs::path& path);

/// Why what is at `path` is not a regular file, in lower case ("it is a symbolic link", "it is a named
/// pipe, not a regular file", "it is a folder"); nothing when it is one, or when nothing is there. A
/// link at the end of the path is looked at itself unless `followLinks`.
std::optional<std::string> whyNotRegularFile(const fs::path& path, bool followLinks = false);

/// Whether a regular file is at `path`, also through a link: what a program only reads may be kept
/// elsewhere. When something else is there (a named pipe, a device, a folder) and `refused` is still
/// empty, it gets "PATH is there, but it is a named pipe, not a regular file", for the message of a
/// lookup that found nothing it could use.
bool regularFileAt(const fs::path& path, std::string& refused);

/// A file that openRegularFile refused or could not open; what() is the reason alone: why it was
/// refused ("it is a symbolic link"), or the system's own words ("Read-only file system").
class FileOpenError : public std::runtime_error {
public:
    FileOpenError(const std::string& reason, int systemError)
        : std::runtime_error(reason), systemError_(systemError) {}
    /// The errno of a failed open; 0 when the file was refused for what it is.
    int systemError() const { return systemError_; }

private:
    int systemError_;
};

/// What openRegularFile does with a symbolic link at the end of the path.
enum class LinkAtEnd {
    /// Opens what it points to: documents the user reads may be kept anywhere.
    follow,
    /// Refuses it ("it is a symbolic link"): files the program writes into a folder of its own
    /// (partial downloads, model files) are never read or written outside the folder through one.
    refuse,
};

/// Opens a regular file: `flags` is O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT to create it 0600. A
/// named pipe, a device, a socket or a folder is refused without waiting for a pipe's other end and
/// before a device is opened. The descriptor comes back blocking and close-on-exec; the caller closes
/// it. Throws FileOpenError.
int openRegularFile(const fs::path& path, int flags, LinkAtEnd links);

}  // namespace sorvano
