#include "Shared/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sorvano {

fs::path applicationDataDirectory(const EnvironmentMap& env) {
    auto xdg = environmentValue(env, "XDG_DATA_HOME");
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "Sorvano";
    auto home = environmentValue(env, "HOME");
    fs::path base = home && !home->empty() ? fs::path(*home) : fs::path("/tmp");
    return base / ".local" / "share" / "Sorvano";
}

fs::path bundledResourceDirectory() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path("share/sorvano");
    return exe.parent_path().parent_path() / "share" / "sorvano";
}

void ensurePrivateDirectory(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

namespace {

// The file that a write to `path` replaces: a symbolic link is followed, so the link stays and its
// target gets the new contents. Only a regular file, or nothing yet, may be replaced: renaming over a
// device node or a pipe would swap it for a plain file.
fs::path replaceableTarget(const fs::path& path) {
    fs::path target = path;
    struct stat info {};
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

}  // namespace

void writeFileAtomically(const fs::path& requested, std::string_view contents, fs::perms mode) {
    const fs::path path = replaceableTarget(requested);
    auto dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("cannot create a file in " + dir.string() + ": " + std::strerror(errno));
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("cannot set the mode of");
    const char* data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush");
    ::close(fd);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw std::runtime_error("cannot replace " + path.string() + ": " + std::strerror(err));
    }
}

std::optional<fs::path> keepCorruptCopy(const fs::path& path, double secondsSince1970) {
    auto contents = readWholeFile(path);
    if (!contents) return std::nullopt;
    std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    if (::gmtime_r(&seconds, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    fs::path copy = path;
    copy += std::string(".corrupt-") + stamp;
    // A second failure within the same second must not replace the first copy.
    for (int n = 2; fs::exists(copy) && n < 100; ++n) {
        copy = path;
        copy += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
    }
    try {
        writeFileAtomically(copy, *contents, fs::perms(0600));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return copy;
}

std::optional<std::string> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::optional<std::string> whyUnreadable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
}

}  // namespace sorvano
