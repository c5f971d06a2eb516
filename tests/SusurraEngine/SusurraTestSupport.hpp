#pragma once
// Generated Whisper models and read speech for the Susurra suites.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Shared/PipelineTypes.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

/// Writes a random-weight ggml Whisper model ("tiny" or "base" dimensions) to `file`.
inline void makeWhisperModel(const fs::path& file, const std::string& dims = "tiny") {
    std::string command = systemPython() + " '" + (fixturesDir() / "make_whisper_ggml.py").string() + "' '" +
                          file.string() + "' --dims " + dims;
    ASSERT_EQ(runCommand(command), 0) << command;
}

/// 16 kHz mono samples of a pocketsphinx read-speech file, e.g. "0880"; empty when the data is absent.
inline SampleArray librivoxSpeech(const std::string& id) {
    fs::path data = pocketsphinxData();
    if (data.empty()) return {};
    fs::path file = data / "librivox" / ("sense_and_sensibility_01_austen_64kb-" + id + ".wav");
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (!handle) return {};
    SampleArray samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(handle, samples.data(), info.frames);
    sf_close(handle);
    if (info.samplerate != 16000 || info.channels != 1) return {};
    return samples;
}

/// Polls `condition` for up to `limit`; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace sorvano::test
