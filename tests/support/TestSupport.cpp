/*
 * Implements the shared test helpers: temporary folders that are removed with their object, the
 * source and build trees (each overridable from the environment), shell commands and built tools
 * run with their output captured, a root-only tmpfs that can be made read-only or filled, a held
 * lock on a folder, and small file queries. ScratchFilesystem uses its TempDir as the mount point
 * and unmounts only when the mount succeeded. runTool makes a fresh TempDir per call for the
 * redirected outputs and reads them back once the command ends.
 */
#include "TestSupport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace sorvano::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sorvano-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl holds the created folder's path on
    // success.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // stays behind.
    fs::remove_all(path_, ec);
}

fs::path sourceDir() {
    if (const char* env = std::getenv("SORVANO_SOURCE_DIR")) return env;
    return SORVANO_TEST_SOURCE_DIR;
}

fs::path buildDir() {
    if (const char* env = std::getenv("SORVANO_BUILD_DIR")) return env;
    return SORVANO_TEST_BUILD_DIR;
}

fs::path fixturesDir() { return sourceDir() / "tests" / "fixtures"; }

int runCommand(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    // A normal exit gives its code and a signal gives 128 plus its number, so SIGKILL (9) gives
    // 137, as the shell reports it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string unprivilegedPrefix() {
    if (::geteuid() != 0) return "";
    // Root keeps its identity, and with it the build tree wherever it is (a clone in root's own
    // folder, which no other user may enter), but loses the capabilities that pass over the modes.
    return "setpriv --bounding-set=-dac_override,-dac_read_search ";
}

fs::path toolPath(const std::string& tool) { return buildDir() / "bin" / tool; }

bool toolBuilt(const std::string& tool) { return fs::exists(toolPath(tool)); }

ToolRun runTool(const std::string& tool, const std::string& arguments, const std::string& prefix) {
    TempDir dir;
    const fs::path out = dir / "out.txt", err = dir / "err.txt";
    ToolRun run;
    // Only the tool path and output files are quoted here; the arguments go in as they are.
    run.status = runCommand(prefix + "'" + toolPath(tool).string() + "' " + arguments + " > '" + out.string() +
                            "' 2> '" + err.string() + "'");
    auto slurp = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Read before dir is removed at the end of this scope; a file that cannot be opened reads as
    // empty.
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

ScratchFilesystem::ScratchFilesystem(size_t bytes) {
    if (::geteuid() != 0) {
        unavailable_ = "mounting a small filesystem needs root";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("sorvano-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        unavailable_ = std::string("cannot mount a small filesystem: ") + std::strerror(errno);
}

ScratchFilesystem::~ScratchFilesystem() {
    // Members are destroyed after this body, so the detached mount is gone before TempDir removes
    // its folder.
    if (unavailable_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void ScratchFilesystem::makeReadOnly() {
    // A remount sets the flags anew, so nosuid and nodev are given again.
    if (::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        throw std::runtime_error(std::string("cannot remount read-only: ") + std::strerror(errno));
}

void ScratchFilesystem::makeWritable() {
    if (::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr) != 0)
        throw std::runtime_error(std::string("cannot remount writable: ") + std::strerror(errno));
}

void ScratchFilesystem::fill() {
    const fs::path filler = dir_ / ".filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("cannot fill: ") + std::strerror(errno));
    // Large blocks first, then single bytes, until not even one more fits.
    static const std::string block(65536, 'f');
    // Each size is written until a write falls short or fails, then the next smaller size takes
    // over, so the last one-byte write fails only when nothing at all fits.
    for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    // errno is saved before close can overwrite it; any stop other than ENOSPC throws.
    const int error = errno;
    ::close(fd);
    if (error != ENOSPC) throw std::runtime_error(std::string("filling stopped early: ") + std::strerror(error));
}

FolderLockHold::FolderLockHold(const fs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // LOCK_EX blocks while another holder has the lock; if flock fails, the descriptor is closed
    // and held() reports false.
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
}

void FolderLockHold::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

mode_t fileMode(const fs::path& path) {
    struct stat info {};
    // A file that cannot be stat'ed gives 0, the same as mode 0000.
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

std::vector<fs::path> copiesKeptAside(const fs::path& file, const std::string& kind) {
    std::vector<fs::path> copies;
    const std::string prefix = file.filename().string() + "." + kind + "-";
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) copies.push_back(entry.path());
    return copies;
}

std::string systemPython() { return "/usr/bin/python3"; }

fs::path pocketsphinxData() {
    fs::path p = "/usr/share/pocketsphinx/test/data";
    return fs::exists(p) ? p : fs::path();
}

}  // namespace sorvano::test
