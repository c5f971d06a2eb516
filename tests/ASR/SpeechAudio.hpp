#pragma once
// Reading speech files for the engine suites.

#include <sndfile.h>

#include <string>
#include <vector>

namespace sorvano::test {

/// The samples of a mono sound file as floats; empty when the file cannot be read.
inline std::vector<float> readMonoSound(const std::string& path, int* sampleRate = nullptr) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 1) {
        if (file != nullptr) sf_close(file);
        return {};
    }
    std::vector<float> samples(static_cast<size_t>(info.frames));
    sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(static_cast<size_t>(read));
    if (sampleRate != nullptr) *sampleRate = info.samplerate;
    return samples;
}

}  // namespace sorvano::test
