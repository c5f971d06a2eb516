#include "Audio/WaveFileLoader.hpp"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "Audio/Resampler.hpp"

namespace sorvano {
namespace {

constexpr double targetRate = 16000;
constexpr int64_t maxFrames = std::numeric_limits<uint32_t>::max();

const char* caseName(WaveFileLoaderError::Code code) {
    switch (code) {
        case WaveFileLoaderError::Code::unableToCreateConverter: return "unableToCreateConverter";
        case WaveFileLoaderError::Code::unableToCreateTargetFormat: return "unableToCreateTargetFormat";
        case WaveFileLoaderError::Code::unableToAllocateInputBuffer: return "unableToAllocateInputBuffer";
        case WaveFileLoaderError::Code::unableToAllocateOutputBuffer: return "unableToAllocateOutputBuffer";
    }
    return "unknown";
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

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

SampleArray WaveFileLoader::loadMono16kFloat(const std::string& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw AudioFileError(AudioFileError::Case::openFailed,
                             "Unable to open audio file \"" + fileName(path) + "\": " + sf_strerror(nullptr));
    }
    if (auto missing = missingWaveData(file.get())) {
        throw AudioFileError(AudioFileError::Case::readFailed,
                             "Unable to read audio file \"" + fileName(path) + "\": the file is cut off (" +
                                 std::to_string(missing->second) + " of " + std::to_string(missing->first) +
                                 " bytes of audio present)");
    }
    if (info.channels < 1 || info.samplerate < 1) {
        throw AudioFileError(AudioFileError::Case::openFailed,
                             "Unable to open audio file \"" + fileName(path) + "\": no audio channels");
    }

    std::unique_ptr<Resampler> resampler;
    if (info.samplerate != static_cast<int>(targetRate)) {
        resampler = Resampler::make(info.samplerate, targetRate);
        if (!resampler) throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToCreateConverter);
    }

    // Frame counts are 32-bit quantities; a header that claims more is not a file we can hold.
    if (info.frames < 0 || info.frames > maxFrames) {
        throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
    }
    const size_t channels = static_cast<size_t>(info.channels);
    const size_t frames = static_cast<size_t>(info.frames);
    std::vector<float> interleaved;
    try {
        interleaved.resize(frames * channels);
    } catch (const std::bad_alloc&) {
        throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
    }
    const sf_count_t read = frames == 0 ? 0 : sf_readf_float(file.get(), interleaved.data(), info.frames);
    if (read < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw AudioFileError(AudioFileError::Case::readFailed,
                             "Unable to read audio file \"" + fileName(path) + "\": " + sf_strerror(file.get()));
    }
    if (read < info.frames) {
        throw AudioFileError(AudioFileError::Case::readFailed,
                             "Unable to read audio file \"" + fileName(path) + "\": the file ends after " +
                                 std::to_string(read) + " of " + std::to_string(info.frames) + " frames");
    }
    const size_t framesRead = static_cast<size_t>(read);

    SampleArray mono;
    try {
        mono.resize(framesRead);
    } catch (const std::bad_alloc&) {
        throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateInputBuffer);
    }
    if (channels == 1) {
        std::copy(interleaved.begin(), interleaved.begin() + framesRead, mono.begin());
    } else {
        const float scale = 1.0f / float(channels);
        for (size_t k = 0; k < framesRead; ++k) {
            float sum = 0;
            for (size_t j = 0; j < channels; ++j) sum += interleaved[k * channels + j];
            mono[k] = sum * scale;
        }
    }
    interleaved = {};
    if (!resampler) return mono;

    SampleArray output;
    try {
        output.reserve(resampler->outputCapacity(framesRead));
    } catch (const std::bad_alloc&) {
        throw WaveFileLoaderError(WaveFileLoaderError::Code::unableToAllocateOutputBuffer);
    }
    if (!resampler->process(mono.data(), mono.size(), output) || !resampler->flush(output)) {
        throw AudioFileError(AudioFileError::Case::readFailed,
                             "Unable to convert audio file \"" + fileName(path) + "\" to 16 kHz");
    }
    return output;
}

}  // namespace sorvano
