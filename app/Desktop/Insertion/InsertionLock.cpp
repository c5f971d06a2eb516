/*
 * Keeps insertions on one display from overlapping across processes by holding an exclusive flock
 * on one file per display. The constructor picks the file: the display name (or $DISPLAY) is
 * normalised, made safe for a file name and put in a private runtime folder. When there is no such
 * folder, path_ stays empty and problem_ says why. acquire opens the file and retries a
 * non-blocking flock with growing pauses until its limit; the open descriptor is the held lock,
 * and release or the destructor closes it.
 */
#include "Desktop/Insertion/InsertionLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Shared/Files.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

/// Why `dir` may not hold the lock, none when it may: only a real folder of this user's that nobody
/// else can enter (another user could otherwise take every insertion's lock, or plant a link to a
/// file of ours).
std::optional<std::string> whyNotPrivate(const fs::path& dir) {
    // O_NOFOLLOW refuses a link in the folder's place, and the checks below read the opened
    // descriptor, so they judge the very folder that was opened.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return dir.string() + ": " + std::strerror(errno);
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!statted || !S_ISDIR(info.st_mode)) return dir.string() + " is not a folder";
    if (info.st_uid != ::geteuid()) return dir.string() + " belongs to another user";
    // 077 covers every group and other permission bit: 0700 passes, while 0750 or 0701 is refused.
    if ((info.st_mode & 077) != 0) return dir.string() + " is open to other users";
    return std::nullopt;
}

// Percent-encodes every byte outside letters, digits and . _ - :, so no slash can reach the file
// name; for example '/' (0x2F) becomes hex[2] and hex[15], giving "%2F".
std::string fileNameSafe(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '_' || c == '-' || c == ':') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

std::string describeWait(std::chrono::milliseconds limit) {
    // For example, 2000 ms gives "2 s", 1500 ms gives "1500 ms", and 0 gives "0 s".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

// Splits at the last colon, drops a "unix" host and the screen after the dot. For example,
// "unix:0.0" gives ":0" and "host:1.2" gives "host:1". A name with no colon comes back unchanged.
std::string normalisedDisplayName(std::string_view displayName) {
    const size_t colon = displayName.rfind(':');
    if (colon == std::string_view::npos) return std::string(displayName);
    std::string_view host = displayName.substr(0, colon);
    std::string_view number = displayName.substr(colon + 1);
    if (host == "unix") host = {};
    if (const size_t dot = number.find('.'); dot != std::string_view::npos) number = number.substr(0, dot);
    return std::string(host) + ":" + std::string(number);
}

std::optional<fs::path> privateRuntimeFolder(const EnvironmentMap& env, std::string* problem) {
    const auto runtime = environmentValue(env, "XDG_RUNTIME_DIR");
    // The reason XDG_RUNTIME_DIR was refused is not kept: the problem reported is the fallback's.
    if (runtime && fs::path(*runtime).is_absolute() && !whyNotPrivate(*runtime)) return fs::path(*runtime);
    std::string why;
    if (auto own = privateTemporaryFolder(env, &why)) return own;
    if (problem) *problem = "no private folder for the insertion lock (" + why + ")";
    return std::nullopt;
}

InsertionLock::InsertionLock(std::string displayName, EnvironmentMap env) {
    if (displayName.empty()) displayName = environmentValue(env, "DISPLAY").value_or("");
    // On failure path_ stays empty, so every acquire returns false with this problem_.
    if (const auto folder = privateRuntimeFolder(env, &problem_))
        path_ = *folder / ("sorvano-insertion-" + fileNameSafe(normalisedDisplayName(displayName)) + ".lock");
}

InsertionLock::~InsertionLock() { release(); }

bool InsertionLock::acquire(std::chrono::milliseconds limit) {
    // A second acquire while held neither reopens nor relocks the file.
    if (held()) return true;
    if (path_.empty()) return false;  // the constructor said why
    problem_.clear();
    // No link followed, no FIFO waited on: the folder is private, but what is in it is checked anyway.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat info {};
    // A directory, FIFO or device at the path ends here, and its descriptor is closed.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem_ = "cannot open the insertion lock " + path_.string() + ": " +
                   (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    // The deadline starts after the open; a zero limit still makes one try.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            descriptor_ = fd;
            return true;
        }
        // An interrupted call is retried at once, without a pause.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            problem_ = "cannot lock " + path_.string() + ": " + std::strerror(errno);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            problem_ = "another insertion on this display was still under way after " + describeWait(limit);
            break;
        }
        // Never sleeps past the deadline, so the last try falls close to it.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // Pauses run 2, 4, 8, 16, 32 ms, then 50 ms each.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::close(fd);
    return false;
}

void InsertionLock::release() {
    // Returns at once when nothing is held, so a release followed by the destructor closes once.
    if (descriptor_ < 0) return;
    // Closing the last descriptor of the open file lets go of the lock.
    ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace sorvano
