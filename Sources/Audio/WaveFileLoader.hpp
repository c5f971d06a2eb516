#pragma once
// Reads an audio file (WAV, FLAC, OGG and whatever else libsndfile decodes) as 16 kHz mono float samples.

#include <chrono>
#include <string>

#include "Shared/PipelineTypes.hpp"
#include "Shared/ReportableError.hpp"

namespace sorvano {

/// The loader's own failures: domain "WaveFileLoader", a numeric code and a fixed description.
class WaveFileLoaderError : public ReportableError {
public:
    enum class Code : int {
        unableToCreateConverter = 1,
        unableToCreateTargetFormat = 2,
        unableToAllocateInputBuffer = 3,
        unableToAllocateOutputBuffer = 4,
    };
    explicit WaveFileLoaderError(Code code);
    Code code() const { return code_; }
    static std::string description(Code code);

private:
    Code code_;
};

/// Opening, reading or decoding the file failed: the decoder's own message, with the file's name.
class AudioFileError : public ReportableError {
public:
    enum class Case { openFailed, readFailed };
    AudioFileError(Case which, const std::string& message);
    Case which() const { return case_; }

private:
    Case case_;
};

namespace WaveFileLoader {

/// How long a named pipe may stay silent before the read gives up: its writer may not exist at all.
inline constexpr std::chrono::milliseconds defaultPipeWait{10'000};

/// The whole file at 16 kHz, one channel (channels are averaged), resampled with the filter tail flushed.
/// "-" reads standard input. A pipe is read to its end into memory (at most 2 GiB) and decoded from
/// there; a device is refused. Memory follows the audio actually read, whatever the header claims;
/// samples that are not finite numbers are read as silence (and logged once).
SampleArray loadMono16kFloat(const std::string& path, std::chrono::milliseconds pipeWait = defaultPipeWait);

}  // namespace WaveFileLoader

}  // namespace sorvano
