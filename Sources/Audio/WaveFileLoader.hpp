#pragma once
// Reads an audio file (WAV, FLAC, OGG and whatever else libsndfile decodes) as 16 kHz mono float samples.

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

/// The whole file at 16 kHz, one channel (channels are averaged), resampled with the filter tail flushed.
SampleArray loadMono16kFloat(const std::string& path);

}  // namespace WaveFileLoader

}  // namespace sorvano
