#include "RunFolder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace sorvano {

namespace fs = std::filesystem;

namespace {

constexpr size_t kUniquePart = 6;  // the XXXXXX of mkdtemp

fs::path temporaryFolder() {
    std::error_code error;
    auto folder = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : folder;
}

// The folder at `path` that `fd` has open: the same one, not a link, and still there.
bool stillThere(int fd, const fs::path& path) {
    struct stat opened {}, named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool isRunFolderName(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 1 + kUniquePart && name.compare(0, prefix.size() + 1, prefix + "-") == 0;
}

}  // namespace

RunFolder::RunFolder(const std::string& prefix) {
    const std::string pattern = (temporaryFolder() / (prefix + "-" + std::string(kUniquePart, 'X'))).string();
    // A run cleaning up may take a folder made a moment ago for one of an ended run, before it is held:
    // then another is made.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("cannot make a folder in " + temporaryFolder().string() + ": " +
                                     std::strerror(errno));
        const fs::path made(name.data());
        const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && stillThere(fd, made)) {
            path_ = made;
            lock_ = fd;
            return;
        }
        if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot keep a folder in " + temporaryFolder().string());
}

RunFolder::~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    ::close(lock_);
}

void removeFoldersOfEndedRuns(const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(temporaryFolder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (!isRunFolderName(path.filename().string(), prefix)) continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Held, its run is alive; taken, it is ours to remove while no run can take it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillThere(fd, path)) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        ::close(fd);
    }
}

}  // namespace sorvano
