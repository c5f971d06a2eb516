#pragma once
// What a long-running process holds that could pile up, use after use: its open files and its
// threads, by name. A library's pool of threads (GLib's, Qt's) keeps its threads a while once their
// work is done, up to a cap of its own, and lets them go in its own time: those are bounded, not
// counted, and so are the files each of them holds.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace sorvano::test {

struct HeldResources {
    size_t files = 0;
    /// Threads by name.
    std::map<std::string, size_t> threads;
};

inline HeldResources heldBy(pid_t pid) {
    const std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
    HeldResources held;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(process / "fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++held.files;
    for (auto it = std::filesystem::directory_iterator(process / "task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        ++held.threads[name];
    }
    return held;
}

/// A library's pool of threads.
struct ThreadPool {
    /// How its threads' names begin.
    std::string name;
    /// How many threads it keeps at most.
    size_t cap = 0;
    /// The files each of its threads holds (a Qt thread's event loop has its wakeup file).
    size_t filesEach = 0;
};

/// What `after` holds beyond `before`, in words; empty when it holds no more than the pools' threads
/// (up to their caps) and their files account for.
inline std::string growth(const HeldResources& before, const HeldResources& after,
                          const std::vector<ThreadPool>& pools) {
    std::string said;
    const auto add = [&](const std::string& words) { said += (said.empty() ? "" : "; ") + words; };
    const auto pooled = [&](const HeldResources& held, const ThreadPool& pool) {
        size_t count = 0;
        for (const auto& [name, threads] : held.threads)
            if (name.rfind(pool.name, 0) == 0) count += threads;
        return count;
    };
    size_t poolFiles = 0;
    for (const ThreadPool& pool : pools) {
        const size_t had = pooled(before, pool);
        const size_t has = pooled(after, pool);
        if (has > pool.cap) add(std::to_string(has) + " threads in the pool of " + pool.name);
        if (has > had) poolFiles += (has - had) * pool.filesEach;
    }
    if (after.files > before.files + poolFiles)
        add(std::to_string(after.files - before.files) + " more open files (" + std::to_string(before.files) +
            " before), " + std::to_string(poolFiles) + " of them for more pool threads");
    for (const auto& [name, count] : after.threads) {
        bool inAPool = false;
        for (const ThreadPool& pool : pools) inAPool = inAPool || name.rfind(pool.name, 0) == 0;
        const auto earlier = before.threads.find(name);
        const size_t had = earlier == before.threads.end() ? 0 : earlier->second;
        if (!inAPool && count > had) add(std::to_string(count - had) + " more threads named " + name);
    }
    return said;
}

}  // namespace sorvano::test
