/*
 * Collects the file-system helpers: where data and bundled resources live, private folders, and
 * reading and writing files. Writes go through ReplacementFile, which creates a temporary file
 * beside the real target, writes and flushes it, and renames it over the target on commit.
 * writeFileAtomically is that sequence in one call, and removeAbandonedReplacements deletes
 * temporaries left by writes that never committed. Reads go through openRegularFile, which refuses
 * anything but a regular file, and readDocumentFile, which enforces a size limit; the copy-aside
 * helpers build on both.
 */
#include "Shared/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace sorvano {

// An absolute XDG_DATA_HOME wins, and a relative or empty one is ignored. With no HOME either, the
// folder falls under /tmp. HOME=/home/a gives /home/a/.local/share/Sorvano.
fs::path applicationDataDirectory(const EnvironmentMap& env) {
    auto xdg = environmentValue(env, "XDG_DATA_HOME");
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "Sorvano";
    auto home = environmentValue(env, "HOME");
    fs::path base = home && !home->empty() ? fs::path(*home) : fs::path("/tmp");
    return base / ".local" / "share" / "Sorvano";
}

// Goes two folders up from the resolved executable: /usr/bin/sorvano gives /usr/share/sorvano. If
// the link cannot be read, a path relative to the working directory is used.
fs::path bundledResourceDirectory() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path("share/sorvano");
    return exe.parent_path().parent_path() / "share" / "sorvano";
}

// Creates the folder and each missing parent with mode 0700; folders that already exist keep their
// mode, and the root stops the recursion because it is its own parent.
void ensurePrivateDirectory(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) ensurePrivateDirectory(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    const int error = errno;
    // Losing a mkdir race is no error as long as the result is a folder; EEXIST for anything else
    // is reported as not_a_directory.
    if (error == EEXIST && fs::is_directory(dir, ec)) return;  // made by someone else meanwhile
    throw fs::filesystem_error("cannot create folder", dir,
                               std::make_error_code(error == EEXIST ? std::errc::not_a_directory : std::errc(error)));
}

namespace {

// The file that a write to `path` replaces: a symbolic link is followed, so the link stays and its
// target gets the new contents. Only a regular file, or nothing yet, may be replaced: renaming over a
// device node or a pipe would swap it for a plain file.
fs::path replaceableTarget(const fs::path& path) {
    fs::path target = path;
    struct stat info {};
    // Follows at most 40 links, resolving relative targets against the link's own folder, so a
    // link loop throws instead of spinning.
    for (int hops = 0; ::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode); ++hops) {
        std::error_code ec;
        fs::path next = fs::read_symlink(target, ec);
        if (ec || hops == 40) throw std::runtime_error("cannot follow the link " + path.string());
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    if (::lstat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw std::runtime_error("cannot replace " + path.string() + ": it is a folder");
        if (!S_ISREG(info.st_mode))
            throw std::runtime_error("cannot replace " + path.string() + ": it is not a regular file");
    } else if (errno != ENOENT) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    return target;
}

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Replacements of a file are written as ".<name>.XXXXXX" beside it, the Xs filled in by mkstemp.
std::string replacementPrefix(const fs::path& target) { return "." + target.filename().string() + "."; }
constexpr size_t kReplacementSuffixLength = 6;
// A copy kept aside of a file that could not be read is "<name>.corrupt-<UTC time>".
constexpr std::string_view kCorruptCopyKind = "corrupt";

}  // namespace

ReplacementFile::ReplacementFile(const fs::path& requested, fs::perms mode) : target_(replaceableTarget(requested)) {
    const fs::path dir = folderOf(target_);
    std::string tmpl = (dir / (replacementPrefix(target_) + std::string(kReplacementSuffixLength, 'X'))).string();
    descriptor_ = ::mkstemp(tmpl.data());
    if (descriptor_ < 0) throw std::runtime_error("cannot create a file in " + dir.string() + ": " + std::strerror(errno));
    temporary_ = tmpl;
    // mkstemp makes the file 0600 in the target's own folder, which keeps the rename in commit on
    // one file system. fchmod sets the requested mode, unaffected by umask.
    if (::fchmod(descriptor_, static_cast<mode_t>(mode)) != 0) fail("cannot set the mode of");
}

// Until commit succeeds, the destructor closes and deletes the temporary, so an abandoned write
// leaves the target untouched.
ReplacementFile::~ReplacementFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void ReplacementFile::fail(const char* what) {
    const int error = errno;
    throw std::runtime_error(std::string(what) + " " + target_.string() + ": " + std::strerror(error));
}

void ReplacementFile::write(std::string_view contents) {
    const char* data = contents.data();
    size_t left = contents.size();
    // write may store fewer bytes than asked or be interrupted; the loop resumes where it stopped.
    while (left > 0) {
        const ssize_t n = ::write(descriptor_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// fsync comes before rename, so the target's name never points at contents not yet on disk. The
// descriptor is taken out first so the destructor does not close it again. temporary_ is cleared
// only after the rename, so a failure at any step leaves the temporary for the destructor to
// delete.
void ReplacementFile::commit() {
    if (::fsync(descriptor_) != 0) fail("cannot flush");
    const int descriptor = std::exchange(descriptor_, -1);
    if (::close(descriptor) != 0) fail("cannot write");
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("cannot replace");
    temporary_.clear();
}

void removeAbandonedReplacements(const fs::path& requested) {
    fs::path target;
    try {
        target = replaceableTarget(requested);
    } catch (const std::exception&) {
        return;  // nothing that this process could replace, so nothing it would have left behind
    }
    const std::string prefix = replacementPrefix(target);
    const std::string copyPrefix = prefix + std::string(kCorruptCopyKind) + "-";
    // ".history.json.Ab12Cd", or ".history.json.corrupt-<time>.Ab12Cd" for a copy kept aside.
    auto isReplacement = [&](const std::string& name) {
        // Example for history.json: the prefix '.history.json.' has 14 characters, and in
        // '.history.json.Ab12Cd' the six-character suffix starts at 14. A kept copy needs the copy
        // prefix, something after it, and a dot before the suffix. The suffix must be letters and
        // digits only.
        const size_t suffix = name.size() - std::min(name.size(), kReplacementSuffixLength);
        const bool named = suffix == prefix.size() ? name.compare(0, prefix.size(), prefix) == 0
                                                   : suffix > copyPrefix.size() + 1 && name[suffix - 1] == '.' &&
                                                         name.compare(0, copyPrefix.size(), copyPrefix) == 0;
        return named && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(suffix), name.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) != 0;
               });
    };
    std::error_code ec;
    // A listing error ends the sweep quietly. Only regular files, judged without following links,
    // are removed, and a failed removal is ignored.
    for (fs::directory_iterator it(folderOf(target), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (isReplacement(it->path().filename().string()) && it->symlink_status(entryError).type() == fs::file_type::regular)
            fs::remove(it->path(), entryError);
    }
}

// Either the whole new contents appear under the target's name or, on any exception, the target
// stays as it was.
void writeFileAtomically(const fs::path& requested, std::string_view contents, fs::perms mode) {
    ReplacementFile file(requested, mode);
    file.write(contents);
    file.commit();
}

namespace {

/// "<name>.<kind>-<UTC time>" beside the file, with "-2", "-3"... when that name is taken: a second
/// copy within the same second must not replace the first.
fs::path copyAsideName(const fs::path& path, std::string_view kind, double secondsSince1970) {
    // The stamp reads YYYYMMDDTHHMMSSZ in UTC, or unknown-time when the seconds cannot be
    // converted; numbered names stop at -99.
    std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    if (::gmtime_r(&seconds, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string mark = "." + std::string(kind) + "-" + stamp;
    fs::path copy = path;
    copy += mark;
    for (int n = 2; existsAt(copy) && n < 100; ++n) {
        copy = path;
        copy += mark + "-" + std::to_string(n);
    }
    return copy;
}

}  // namespace

// Returns where the copy went, with mode 0600. The result is absent when the file cannot be read
// or the copy cannot be written, so callers can go on without it.
std::optional<fs::path> keepCorruptCopy(const fs::path& path, double secondsSince1970) {
    auto contents = readWholeFile(path);
    if (!contents) return std::nullopt;
    const fs::path copy = copyAsideName(path, kCorruptCopyKind, secondsSince1970);
    try {
        writeFileAtomically(copy, *contents, fs::perms(0600));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return copy;
}

// Reuses an earlier copy of this kind with the same bytes: matching name prefix, regular file and
// equal size, then a full comparison that reads at most contents.size() bytes. Only when none
// matches is a new copy written, and failures of that write throw.
fs::path keepCopyAside(const fs::path& path, std::string_view contents, std::string_view kind,
                       double secondsSince1970) {
    const std::string prefix = path.filename().string() + "." + std::string(kind) + "-";
    std::error_code ec;
    for (fs::directory_iterator it(folderOf(path), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path();
        std::error_code entryError;
        if (candidate.filename().string().rfind(prefix, 0) != 0 ||
            it->symlink_status(entryError).type() != fs::file_type::regular ||
            it->file_size(entryError) != contents.size())
            continue;
        if (readWholeFile(candidate, contents.size()) == contents) return candidate;
    }
    const fs::path copy = copyAsideName(path, kind, secondsSince1970);
    writeFileAtomically(copy, contents, fs::perms(0600));
    return copy;
}

// Uses TMPDIR/sorvano-<effective uid>, or the same name under /tmp when TMPDIR is unset or
// relative. On refusal, the reason goes to problem when one is given.
std::optional<fs::path> privateTemporaryFolder(const EnvironmentMap& env, std::string* problem) {
    const auto temporary = environmentValue(env, "TMPDIR");
    const fs::path base = temporary && fs::path(*temporary).is_absolute() ? fs::path(*temporary) : fs::path("/tmp");
    const fs::path own = base / ("sorvano-" + std::to_string(::geteuid()));
    auto refuse = [&](const std::string& why) -> std::optional<fs::path> {
        if (problem) *problem = own.string() + " " + why;
        return std::nullopt;
    };
    // mkdir neither follows a link nor replaces anything: what is already there is checked below.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::string("cannot be made: ") + std::strerror(errno));
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder at that name fail here, and the
    // checks below look at the opened folder itself.
    const int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse("is not a folder of its own");
    struct stat info {};
    std::optional<std::string> why;
    if (::fstat(fd, &info) != 0) why = "cannot be looked at";
    else if (info.st_uid != ::geteuid()) why = "belongs to another user";
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) why = "is open to other users";
    ::close(fd);
    if (why) return refuse(*why);
    return own;
}

// A whole multiple of mebibytes(1) reads in MiB, else a whole multiple of kibibytes(1) in KiB,
// else in bytes.
std::string describeByteSize(size_t bytes) {
    if (bytes >= mebibytes(1) && bytes % mebibytes(1) == 0) return std::to_string(bytes / mebibytes(1)) + " MiB";
    if (bytes >= kibibytes(1) && bytes % kibibytes(1) == 0) return std::to_string(bytes / kibibytes(1)) + " KiB";
    return std::to_string(bytes) + " bytes";
}

namespace {

std::string lowercaseFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

const char* notRegularReason(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A refusal from openRegularFile is rewrapped as a FileReadError that keeps its system error code.
std::string readDocumentFile(const fs::path& path, size_t maxBytes) {
    auto fail = [&](const std::string& why, int error = 0) {
        return FileReadError("cannot read " + path.string() + ": " + why, error);
    };
    auto failed = [&] {
        const int error = errno;
        return fail(lowercaseFirst(std::strerror(error)), error);
    };
    Descriptor file{-1};
    try {
        file.fd = openRegularFile(path, O_RDONLY, LinkAtEnd::follow);
    } catch (const FileOpenError& error) {
        throw fail(lowercaseFirst(error.what()), error.systemError());
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw failed();
    const std::string tooLarge = "it is larger than " + describeByteSize(maxBytes);
    // Only a positive reported size is checked here. The running total below enforces maxBytes
    // before each append, for files that grow or report 0.
    if (info.st_size > 0 && static_cast<uintmax_t>(info.st_size) > maxBytes) throw fail(tooLarge);
    // The size is a hint only: files under /proc say 0, and a file may grow while it is read.
    std::string contents;
    contents.reserve(static_cast<size_t>(info.st_size));
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failed();
        }
        if (n == 0) break;
        if (contents.size() + static_cast<size_t>(n) > maxBytes) throw fail(tooLarge);
        contents.append(block, static_cast<size_t>(n));
    }
    return contents;
}

std::optional<std::string> readWholeFile(const fs::path& path, size_t maxBytes) {
    try {
        return readDocumentFile(path, maxBytes);
    } catch (const FileReadError&) {
        return std::nullopt;
    }
}

// Probes by writing the given number of zero bytes (at least one) into a temporary file beside
// path, flushing it and removing it, so a full disk or quota shows as well as missing permission.
// Always returns a message, with an errno reason only when a step failed.
std::string whyNotWritable(const fs::path& path, size_t bytes) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = "cannot write " + path.string();
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return prefix + ": " + std::strerror(errno);
    int error = 0;
    const std::string block(4096, '\0');
    for (size_t left = std::max<size_t>(bytes, 1); left > 0 && error == 0;) {
        const ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) left -= static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    // The folder takes new files, but the file itself may be one its owner keeps from being written.
    if (error == 0 && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) error = errno;
    return error != 0 ? prefix + ": " + std::strerror(error) : prefix;
}

// Same device and inode when both exist. Otherwise the weakly canonical paths are compared, and
// any error counts as different.
bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    // Not there yet: the same file once made if the two name the same place.
    std::error_code ec1, ec2;
    const fs::path x = fs::weakly_canonical(a, ec1), y = fs::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && x == y;
}

// O_NONBLOCK keeps a named pipe from blocking the open, and O_NOCTTY keeps a terminal from
// becoming the controlling one. The result is absent when the open worked.
std::optional<std::string> whyUnreadable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    return lowercaseFirst(std::strerror(errno));
}

// Absent both for a regular file and for a path that cannot be looked at. A link is only seen when
// followLinks is false.
std::optional<std::string> whyNotRegularFile(const fs::path& path, bool followLinks) {
    struct stat info {};
    const int looked = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (looked != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (S_ISREG(info.st_mode)) return std::nullopt;
    return notRegularReason(info.st_mode);
}

// Only the first refusal is recorded, so a caller checking several paths reports the earliest one.
bool regularFileAt(const fs::path& path, std::string& refused) {
    if (auto why = whyNotRegularFile(path, true)) {
        if (refused.empty()) refused = path.string() + " is there, but " + *why;
        return false;
    }
    return existsAt(path);
}

int openRegularFile(const fs::path& path, int flags, LinkAtEnd links) {
    const bool follow = links == LinkAtEnd::follow;
    // What the path names is looked at before the open: opening some devices does something (a tape
    // rewinds), and opening a named pipe without O_NONBLOCK waits for a writer that may never come.
    // The opened descriptor is looked at again, in case the file was swapped meanwhile.
    if (auto why = whyNotRegularFile(path, follow)) throw FileOpenError(*why, 0);
    // Without following, O_NOFOLLOW makes a link put in since the check fail with ELOOP; mode 0600
    // matters only when flags create the file.
    const int fd = ::open(path.c_str(), flags | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        const int error = errno;
        // A link or a pipe put there since the look: ELOOP, or ENXIO for a pipe nobody reads.
        if (auto why = whyNotRegularFile(path, follow)) throw FileOpenError(*why, 0);
        throw FileOpenError(std::strerror(error), error);
    }
    // From here on the guard closes fd on every throw.
    Descriptor file{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        throw FileOpenError(std::strerror(error), error);
    }
    if (!S_ISREG(info.st_mode)) throw FileOpenError(notRegularReason(info.st_mode), 0);
    const int status = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK served only the open; clearing it makes later reads and writes block normally.
    // Setting fd to -1 afterwards hands the descriptor to the caller.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        throw FileOpenError(std::strerror(error), error);
    }
    file.fd = -1;
    return fd;
}

}  // namespace sorvano
