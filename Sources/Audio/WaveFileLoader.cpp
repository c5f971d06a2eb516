#include "Audio/WaveFileLoader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "Audio/AudioFormat.hpp"
#include "Audio/Resampler.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr double targetRate = 16000;
constexpr int64_t maxFrames = std::numeric_limits<uint32_t>::max();
constexpr size_t readBlockSamples = 1 << 16;
constexpr int minimumSampleRate = 1000;
// Input that cannot seek is held in memory while it is decoded; a file on disk has no such bound.
constexpr size_t maxStreamBytes = size_t(2) << 30;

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
// for WAV, "Data Size : 1000000 (should be 3200)" for AU). An AU size past what libsndfile can count
// has no correction ("Length : 224", "Data Offset : 24", "Data Size : 2147483647").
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
        long long length = 0;
        long long offset = 0;
        const char* offsetAt = std::strstr(log, "Data Offset");
        if (read == 1 && std::sscanf(log, "Length : %lld", &length) == 1 && offsetAt &&
            std::sscanf(std::strchr(offsetAt, ':'), ": %lld", &offset) == 1)
            stated.present = std::max(0LL, length - offset);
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
    const bool standardInput = path == "-";
    int fd = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    // Read as a stream, /dev/zero or a disk would fill memory before anything could be decoded.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        ::close(fd);
        fail("it is a device, not a file or a pipe");
    }
    if (standardInput) return fd;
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

// A pipe (or any input that cannot seek) read to its end into memory, for libsndfile to decode as a
// file: some of its decoders overrun their buffers or leak on input they cannot seek in, and only a
// measured file lets it fit a stated length to what is there. Takes the descriptor.
int heldInMemory(int input, const std::function<void(const std::string&)>& fail) {
    const int memory = ::memfd_create("audio-stream", MFD_CLOEXEC);
    if (memory < 0) {
        const int error = errno;
        ::close(input);
        fail(std::strerror(error));
    }
    std::string why;
    std::vector<char> chunk(1 << 16);
    size_t held = 0;
    while (why.empty()) {
        const ssize_t got = ::read(input, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) why = std::strerror(errno);
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        if (held > maxStreamBytes) {
            why = "a stream through a pipe may hold at most " + describeByteSize(maxStreamBytes) +
                  " (save it to a file to read more)";
            break;
        }
        for (ssize_t written = 0; written < got && why.empty();) {
            const ssize_t n = ::write(memory, chunk.data() + written, static_cast<size_t>(got - written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) why = std::strerror(errno);
            written += std::max<ssize_t>(n, 0);
        }
    }
    ::close(input);
    if (why.empty() && ::lseek(memory, 0, SEEK_SET) != 0) why = std::strerror(errno);
    if (!why.empty()) {
        ::close(memory);
        fail(why);
    }
    return memory;
}

// Opens the input as a file libsndfile can seek in and measure; its size in bytes goes to `bytes`.
int openSeekable(const std::string& path, std::chrono::milliseconds pipeWait, off_t& bytes,
                 const std::function<void(const std::string&)>& fail) {
    int fd = openInput(path, pipeWait, fail);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fd = heldInMemory(fd, fail);
        if (::fstat(fd, &st) != 0) {
            const int error = errno;
            ::close(fd);
            fail(std::strerror(error));
        }
    }
    bytes = st.st_size;
    return fd;
}

// The most frames that `bytes` of a file can hold in its encoding. Some decoders fill a block that is
// not there with silence and go on for as long as a damaged header says; more frames than this are
// not in the file. Fixed-width encodings take their bits per sample at the least (block headers cost
// more); compressed ones (FLAC names its sample width as PCM) are bounded by their longest block over
// their shortest frame.
int64_t framesTheBytesCanHold(off_t bytes, const SF_INFO& info) {
    int tenthsOfBitsPerSample = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: tenthsOfBitsPerSample = 80; break;
        case SF_FORMAT_PCM_16: tenthsOfBitsPerSample = 160; break;
        case SF_FORMAT_PCM_24: tenthsOfBitsPerSample = 240; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: tenthsOfBitsPerSample = 320; break;
        case SF_FORMAT_DOUBLE: tenthsOfBitsPerSample = 640; break;
        case SF_FORMAT_G723_40: tenthsOfBitsPerSample = 50; break;
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_NMS_ADPCM_32: tenthsOfBitsPerSample = 40; break;
        case SF_FORMAT_G723_24:
        case SF_FORMAT_NMS_ADPCM_24: tenthsOfBitsPerSample = 30; break;
        case SF_FORMAT_NMS_ADPCM_16: tenthsOfBitsPerSample = 20; break;
        case SF_FORMAT_GSM610: tenthsOfBitsPerSample = 16; break;  // 160 samples in 33 bytes
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DWVW_N: tenthsOfBitsPerSample = 10; break;
        default: break;
    }
    const int64_t size = std::max<int64_t>(bytes, 0);
    // FLAC: 65535 frames of silence take about ten bytes; Vorbis, Opus and MPEG take more a frame.
    constexpr int64_t compressedFramesPerByte = 8192;
    const bool compressed = tenthsOfBitsPerSample == 0 || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    if (compressed || info.channels < 1) {
        return size > std::numeric_limits<int64_t>::max() / compressedFramesPerByte
                   ? std::numeric_limits<int64_t>::max()
                   : size * compressedFramesPerByte;
    }
    return size / (tenthsOfBitsPerSample * int64_t(info.channels)) * 80 + 80;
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
    off_t bytes = 0;
    const int fd = openSeekable(path, pipeWait, bytes,
                                [&](const std::string& what) { throw fail(AudioFileError::Case::openFailed, what); });
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!file) throw fail(AudioFileError::Case::openFailed, sf_strerror(nullptr));
    // libsndfile fits a stated length to the measured file: one that the data does not reach is a
    // cut-off file, unless it is the format's marker for a stream written before its length was known.
    const auto stated = statedLength(file.get());
    const bool lengthNeverStated = lengthUnknown(info) || (stated && stated->unknown);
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
    // Read for as long as libsndfile counts, or, when it cannot count, until the decoder ends; never
    // past what the file's bytes can hold.
    const int64_t framesHeld = framesTheBytesCanHold(bytes, info);
    // One frame more than may be there, to learn whether a decoder that cannot count goes past it.
    const int64_t framesWanted = lengthUnknown(info) ? std::min(framesHeld, maxFrames) + 1 : info.frames;
    int64_t framesRead = 0;
    while (framesRead < framesWanted) {
        const sf_count_t want = std::min<sf_count_t>(static_cast<sf_count_t>(blockFrames), framesWanted - framesRead);
        const sf_count_t got = sf_readf_float(file.get(), block.data(), want);
        if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR)
            throw fail(AudioFileError::Case::readFailed, sf_strerror(file.get()));
        if (got == 0) break;
        if (framesRead + got > framesHeld) {
            throw fail(AudioFileError::Case::readFailed, "the file is damaged: it decodes to more audio than its " +
                                                             std::to_string(bytes) + " bytes can hold");
        }
        if (framesRead + got > maxFrames) throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
        try {
            appendMono(block.data(), static_cast<size_t>(got), channels, mono);
        } catch (const std::bad_alloc&) {
            throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
        }
        framesRead += got;
    }
    if (!lengthNeverStated && framesRead < info.frames) {
        throw fail(AudioFileError::Case::readFailed, "the file is cut off: it ends after " +
                                                         std::to_string(framesRead) + " of " +
                                                         std::to_string(info.frames) + " frames");
    }
    // libsndfile reads nothing at all from an AU file whose stated size overflows its own arithmetic.
    if (framesRead == 0 && !lengthNeverStated && stated && stated->bytes > stated->present.value_or(0))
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
