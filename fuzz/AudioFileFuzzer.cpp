// Audio files of any format the loader reads (WAV, AU, FLAC, ... headers and bodies), from a file and
// through a pipe, where nothing can be measured or read twice and a header may state any length or
// none: loading either fails with the loader's own errors or gives finite samples. The fuzzer's memory
// limit catches a header whose claim is believed.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include "Audio/WaveFileLoader.hpp"
#include "FuzzSupport.hpp"

namespace {

using namespace sorvano;

void load(const std::string& path) {
    SampleArray samples;
    try {
        samples = WaveFileLoader::loadMono16kFloat(path, std::chrono::seconds(5));
    } catch (const AudioFileError&) {
        return;
    } catch (const WaveFileLoaderError&) {
        return;
    }
    for (float sample : samples) {
        if (!std::isfinite(sample)) fuzz::broken("a loaded sample is not a finite number");
    }
}

// The input written into a pipe by a thread of its own, as a program streaming into the loader would.
void loadThroughPipe(const uint8_t* data, size_t size) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fuzz::broken("no pipe");
    std::thread writer([&] {
        for (size_t written = 0; written < size;) {
            const ssize_t n = ::write(ends[1], data + written, size - written);
            if (n <= 0) break;  // the loader stopped reading
            written += static_cast<size_t>(n);
        }
        ::close(ends[1]);
    });
    load("/proc/self/fd/" + std::to_string(ends[0]));
    // Without a reader left, a writer still blocked on a full pipe gets EPIPE and ends.
    ::close(ends[0]);
    writer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ignoresBrokenPipes = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoresBrokenPipes;
    fuzz::quietLog();
    fuzz::MemoryFile file(data, size);
    load(file.path());
    loadThroughPipe(data, size);
    return 0;
}
