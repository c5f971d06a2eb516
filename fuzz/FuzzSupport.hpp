#pragma once
// What every harness needs: the input as a file without touching the disk, a quiet log, and a check
// that ends the run loudly (the fuzzer keeps the input that did it).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Shared/Logger.hpp"

namespace sorvano::fuzz {

/// The input as a memory file, opened again by path (/proc/self/fd/N) as the readers under test do.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        for (size_t written = 0; written < size;) {
            const ssize_t n = ::write(fd_, data + written, size - written);
            if (n <= 0) {
                std::perror("write");
                std::abort();
            }
            written += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

/// Millions of runs would otherwise each write their warnings.
inline void quietLog() {
    static const bool quiet = [] {
        Log::setSink([](LogLevel, std::string_view, std::string_view) {});
        return true;
    }();
    (void)quiet;
}

/// A property of the code under test that the input broke.
[[noreturn]] inline void broken(std::string_view what) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace sorvano::fuzz
