// Preloaded (LD_PRELOAD) into a program under test: a change of the environment while a second thread
// runs is reported on stderr and ends the program with SIGABRT. Such a change can free the
// environment's array under a thread that reads it at that moment (getenv), which crashes only now
// and then; here the change itself fails, every time, whatever the other threads are doing.
//
// It guards the program it was preloaded into, not the programs that one starts: as it loads, before
// any thread, it takes itself out of LD_PRELOAD. The servers, window managers and toolkits a test
// starts are not ours to judge, and a test that wants a child of its own guarded preloads it there.

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int runningThreads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

void refuseBesideOtherThreads(const char* call, const char* what) {
    const int threads = runningThreads();
    if (threads < 2) return;
    std::fprintf(stderr, "environment guard: %s(%s) while %d threads run\n", call, what ? what : "", threads);
    std::abort();
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool sameFile(const std::string& path, const struct stat& file) {
    struct stat other {};
    return ::stat(path.c_str(), &other) == 0 && other.st_dev == file.st_dev && other.st_ino == file.st_ino;
}

/// LD_PRELOAD without this library. Its entries are separated by spaces or colons.
void leaveChildrenUnguarded() {
    Dl_info self{};
    struct stat file {};
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !::dladdr(reinterpret_cast<void*>(&leaveChildrenUnguarded), &self) || !self.dli_fname ||
        ::stat(self.dli_fname, &file) != 0)
        return;
    std::string kept;
    const std::string entries(preload);
    for (size_t start = 0; start <= entries.size();) {
        const size_t end = std::min(entries.find_first_of(" :", start), entries.size());
        const std::string entry = entries.substr(start, end - start);
        if (!entry.empty() && !sameFile(entry, file)) kept += (kept.empty() ? "" : ":") + entry;
        start = end + 1;
    }
    if (runningThreads() > 1) return;  // nothing to change once a thread may read it
    if (kept.empty())
        next<int (*)(const char*)>("unsetenv")("LD_PRELOAD");
    else
        next<int (*)(const char*, const char*, int)>("setenv")("LD_PRELOAD", kept.c_str(), 1);
}

__attribute__((constructor)) void loaded() { leaveChildrenUnguarded(); }

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) noexcept {
    refuseBesideOtherThreads("setenv", name);
    static const auto real = next<int (*)(const char*, const char*, int)>("setenv");
    return real(name, value, overwrite);
}

int unsetenv(const char* name) noexcept {
    refuseBesideOtherThreads("unsetenv", name);
    static const auto real = next<int (*)(const char*)>("unsetenv");
    return real(name);
}

int putenv(char* entry) noexcept {
    refuseBesideOtherThreads("putenv", entry);
    static const auto real = next<int (*)(char*)>("putenv");
    return real(entry);
}

int clearenv() noexcept {
    refuseBesideOtherThreads("clearenv", "");
    static const auto real = next<int (*)()>("clearenv");
    return real();
}
}
