// Preloaded (LD_PRELOAD) into a program under test: a change of the environment while a second thread
// runs is reported on stderr and ends the program with SIGABRT. Such a change can free the
// environment's array under a thread that reads it at that moment (getenv), which crashes only now
// and then; here the change itself fails, every time, whatever the other threads are doing.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
