#include "Audio/WaveFileLoader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "Audio/AudioFormat.hpp"
#include "Audio/Resampler.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr double targetRate = 16000;
constexpr int64_t maxFrames = std::numeric_limits<uint32_t>::max();
constexpr size_t readBlockSamples = 1 << 16;
constexpr int minimumSampleRate = 1000;

const char* caseName(WaveFileLoaderError::Code code) {
    switch (code) {
        case WaveFileLoaderError::Code::unableToCreateConverter: return "unableToCreateConverter";
        case WaveFileLoaderError::Code::unableToCreateTargetFormat: return "unableToCreateTargetFormat";
        case WaveFileLoaderError::Code::unableToAllocateInputBuffer: return "unableToAllocateInputBuffer";
        case WaveFileLoaderError::Code::unableToAllocateOutputBuffer: return "unableToAllocateOutputBuffer";
    }
    return "unknown";
}

// libsndfile quietly shortens a WAV whose data chunk runs past the end of the file; its log says by
// how much ("data : 32000 (should be 16000)"). A header that promises more than is there is a cut-off
// file, except for the all-ones length that recorders write while still streaming.
std::optional<std::pair<long long, long long>> missingWaveData(SNDFILE* file) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    const char* line = std::strstr(log, "\ndata : ");
    if (!line) return std::nullopt;
    long long declared = 0;
    long long present = 0;
    if (std::sscanf(line, "\ndata : %lld (should be %lld)", &declared, &present) != 2) return std::nullopt;
    if (declared <= present || declared == 0xFFFFFFFFLL) return std::nullopt;
    return std::make_pair(declared, present);
}

// Opens the file for libsndfile. A named pipe is opened without waiting for a writer (which could
// be forever) and then given a while to deliver; a folder is named as such, not as an unknown format.
int openInput(const std::string& path, std::chrono::milliseconds pipeWait,
              const std::function<void(const std::string&)>& fail) {
    if (path == "-") {
        int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) fail(std::strerror(errno));
        return fd;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EISDIR) fail("it is a directory");
        fail(std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        fail(std::strerror(error));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail("it is a directory");
    }
    if (S_ISFIFO(st.st_mode)) {
        pollfd waiting{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(pipeWait.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            ::close(fd);
            fail("nothing was written to the pipe within " + std::to_string(pipeWait.count()) + " ms");
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Formats that may be written before their length is known say so with an all-ones length; libsndfile
// then reports the largest count it can.
bool lengthUnknown(const SF_INFO& info) {
    return info.frames == SF_COUNT_MAX;
}

// An AU header whose data size runs past the end of the file: libsndfile then reads nothing at all
// and says why only in its log ("Length : 3224", "Data Offset : 24", "Data Size : 2147483647").
std::optional<std::pair<long long, long long>> declaredAudioBeyondEnd(SNDFILE* file) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    auto field = [&](const char* name) -> std::optional<long long> {
        const char* at = std::strstr(log, name);
        if (!at) return std::nullopt;
        at = std::strchr(at, ':');
        long long value = 0;
        if (!at || std::sscanf(at, ": %lld", &value) != 1) return std::nullopt;
        return value;
    };
    auto length = field("Length");
    auto offset = field("Data Offset");
    auto size = field("Data Size");
    if (!length || !offset || !size || *size <= 0 || *size == 0xFFFFFFFFLL) return std::nullopt;
    const long long present = std::max(0LL, *length - *offset);
    if (*size <= present) return std::nullopt;
    return std::make_pair(*size, present);
}

void appendMono(const float* interleaved, size_t frames, size_t channels, SampleArray& mono) {
    if (channels == 1) {
        mono.insert(mono.end(), interleaved, interleaved + frames);
        return;
    }
    // Summed in double: float files may hold values near the float limit, whose float sum is infinite.
    const double scale = 1.0 / double(channels);
    for (size_t k = 0; k < frames; ++k) {
        double sum = 0;
        for (size_t j = 0; j < channels; ++j) sum += interleaved[k * channels + j];
        mono.push_back(static_cast<float>(sum * scale));
    }
}

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

WaveFileLoaderError::WaveFileLoaderError(Code code)
    : ReportableError("WaveFileLoader", caseName(code), description(code)), code_(code) {}

std::string WaveFileLoaderError::description(Code code) {
    switch (code) {
        case Code::unableToCreateConverter: return "Unable to create converter";
        case Code::unableToCreateTargetFormat: return "Unable to create target format";
        case Code::unableToAllocateInputBuffer: return "Unable to allocate input buffer";
        case Code::unableToAllocateOutputBuffer: return "Unable to allocate output buffer";
    }
    return "Unknown error";
}

AudioFileError::AudioFileError(Case which, const std::string& message)
    : ReportableError("AudioFile", which == Case::openFailed ? "openFailed" : "readFailed", message), case_(which) {}

SampleArray WaveFileLoader::loadMono16kFloat(const std::string& path, std::chrono::milliseconds pipeWait) {
    const std::string shown = path == "-" ? std::string("standard input") : path;
    auto fail = [&](AudioFileError::Case which, const std::string& what) -> AudioFileError {
        return AudioFileError(which, std::string(which == AudioFileError::Case::openFailed ? "Unable to open"
                                                                                           : "Unable to read") +
                                         " audio file \"" + shown + "\": " + what);
    };
    int fd = openInput(path, pipeWait, [&](const std::string& what) { throw fail(AudioFileError::Case::openFailed, what); });
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!file) throw fail(AudioFileError::Case::openFailed, sf_strerror(nullptr));
    if (auto missing = missingWaveData(file.get())) {
        throw fail(AudioFileError::Case::readFailed, "the file is cut off (" + std::to_string(missing->second) +
                                                         " of " + std::to_string(missing->first) +
                                                         " bytes of audio present)");
    }
    if (info.channels < 1 || info.samplerate < 1) throw fail(AudioFileError::Case::openFailed, "no audio channels");

    // Below this a file holds no speech, and converting it up would multiply its size thousands of times.
    if (info.samplerate < minimumSampleRate) {
        throw fail(AudioFileError::Case::readFailed, "its sample rate of " + std::to_string(info.samplerate) +
                                                         " Hz cannot be converted to 16 kHz (the least is " +
                                                         std::to_string(minimumSampleRate) + " Hz)");
    }
    std::unique_ptr<Resampler> resampler;
    if (info.samplerate != static_cast<int>(targetRate)) {
        resampler = Resampler::make(info.samplerate, targetRate);
        if (!resampler) throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToCreateConverter);
    }
    if (info.frames < 0) throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);

    // Read in blocks, so that memory follows what the file holds, never what its header claims (a
    // pipe cannot be measured, and its header may promise gigabytes over a few bytes).
    const size_t channels = static_cast<size_t>(info.channels);
    const size_t blockFrames = std::max<size_t>(1, readBlockSamples / channels);
    std::vector<float> block;
    SampleArray mono;
    try {
        block.resize(blockFrames * channels);
        mono.reserve(std::min<size_t>(static_cast<size_t>(std::min<sf_count_t>(info.frames, maxFrames)), blockFrames * 64));
    } catch (const std::bad_alloc&) {
        throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
    }
    int64_t framesRead = 0;
    while (framesRead < info.frames) {
        const sf_count_t want = std::min<sf_count_t>(static_cast<sf_count_t>(blockFrames), info.frames - framesRead);
        const sf_count_t got = sf_readf_float(file.get(), block.data(), want);
        if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR)
            throw fail(AudioFileError::Case::readFailed, sf_strerror(file.get()));
        if (got == 0) break;
        if (framesRead + got > maxFrames) throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
        try {
            appendMono(block.data(), static_cast<size_t>(got), channels, mono);
        } catch (const std::bad_alloc&) {
            throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
        }
        framesRead += got;
    }
    if (framesRead < info.frames && !lengthUnknown(info)) {
        throw fail(AudioFileError::Case::readFailed, "the file ends after " + std::to_string(framesRead) + " of " +
                                                         std::to_string(info.frames) + " frames");
    }
    if (framesRead == 0) {
        if (auto missing = declaredAudioBeyondEnd(file.get())) {
            throw fail(AudioFileError::Case::readFailed, "the file is cut off (" + std::to_string(missing->second) +
                                                             " of " + std::to_string(missing->first) +
                                                             " bytes of audio present)");
        }
    }
    auto reportNonFinite = [&](size_t replaced) {
        if (replaced == 0) return;
        Log::warning("WaveFileLoader", std::to_string(replaced) + " samples of \"" + shown +
                                           "\" are not finite numbers; they are read as silence");
    };
    const size_t replaced = replaceNonFiniteSamples(mono.data(), mono.size());
    if (!resampler) {
        reportNonFinite(replaced);
        return mono;
    }

    SampleArray output;
    try {
        output.reserve(resampler->outputCapacity(mono.size()));
    } catch (const std::bad_alloc&) {
        throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateOutputBuffer);
    }
    if (!resampler->process(mono.data(), mono.size(), output) || !resampler->flush(output))
        throw fail(AudioFileError::Case::readFailed, "it cannot be converted to 16 kHz");
    // Finite values near the float limit overflow in the filter.
    reportNonFinite(replaced + replaceNonFiniteSamples(output.data(), output.size()));
    return output;
}

}  // namespace sorvano
