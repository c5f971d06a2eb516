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

// What the header states of the audio's length, as libsndfile logs it: the log is the only place that
// keeps the stated figure once libsndfile has fitted it to the file ("data : 32000 (should be 16000)"
// for WAV, "Data Size : 1000000 (should be 3200)" for AU; read from a pipe, without the correction).
struct StatedLength {
    long long bytes = 0;
    std::optional<long long> present;  // what the file holds, when libsndfile measured it
    bool unknown = false;              // the format's marker for "written before the length was known"
};

std::optional<StatedLength> statedLength(SNDFILE* file) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    struct Field {
        const char* label;
        std::initializer_list<long long> unknownMarkers;
    };
    // AU's documented marker is all ones (logged as -1). WAV has none of its own: streaming writers put
    // all ones, or 0x7ffff000 (sox), where the length goes and fill it in only if they can seek back.
    static const Field fields[] = {
        {"\ndata : ", {0xFFFFFFFFLL, 0x7FFFF000LL}},
        {"Data Size", {-1LL, 0xFFFFFFFFLL}},
    };
    for (const auto& field : fields) {
        const char* at = std::strstr(log, field.label);
        if (!at || !(at = std::strchr(at + 1, ':'))) continue;
        StatedLength stated;
        long long present = 0;
        const int read = std::sscanf(at, ": %lld (should be %lld)", &stated.bytes, &present);
        if (read < 1) continue;
        if (read == 2) stated.present = present;
        for (long long marker : field.unknownMarkers) stated.unknown = stated.unknown || stated.bytes == marker;
        return stated;
    }
    return std::nullopt;
}

std::string cutOff(long long present, long long stated) {
    return "the file is cut off (" + std::to_string(present) + " of " + std::to_string(stated) +
           " bytes of audio present)";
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

// libsndfile's own "length unknown": the largest count it can report.
bool lengthUnknown(const SF_INFO& info) {
    return info.frames == SF_COUNT_MAX;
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
    const auto stated = statedLength(file.get());
    const bool readToTheEnd = lengthUnknown(info) || (stated && stated->unknown);
    if (stated && !stated->unknown && stated->present && stated->bytes > *stated->present)
        throw fail(AudioFileError::Case::readFailed, cutOff(*stated->present, stated->bytes));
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
    // A stream written before its length was known is read until it ends; any other is read for as
    // long as its header says, and must hold that much.
    int64_t framesRead = 0;
    while (readToTheEnd || framesRead < info.frames) {
        const sf_count_t want = readToTheEnd ? static_cast<sf_count_t>(blockFrames)
                                             : std::min<sf_count_t>(static_cast<sf_count_t>(blockFrames),
                                                                    info.frames - framesRead);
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
    if (!readToTheEnd && framesRead < info.frames) {
        throw fail(AudioFileError::Case::readFailed, "the file is cut off: it ends after " +
                                                         std::to_string(framesRead) + " of " +
                                                         std::to_string(info.frames) + " frames");
    }
    // libsndfile reads nothing at all from an AU file whose stated size overflows its own arithmetic.
    if (framesRead == 0 && stated && !stated->unknown && stated->bytes > 0)
        throw fail(AudioFileError::Case::readFailed, cutOff(stated->present.value_or(0), stated->bytes));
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
