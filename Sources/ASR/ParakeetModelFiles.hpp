#pragma once
// The Parakeet file set in a models folder given on a command line or in SORVANO_MODELS_DIR.

#include <filesystem>
#include <string>
#include <vector>

namespace sorvano {

struct ParakeetModelFiles {
    std::string encoderPath;
    std::string decoderPath;
    std::string vocabularyPath;

    /// File names per role, in search order: the names the hub repository serves, the catalogue's
    /// longer names, then the short ones. The model path resolver searches the same lists.
    static const std::vector<std::string>& encoderCandidates();
    static const std::vector<std::string>& decoderCandidates();
    static const std::vector<std::string>& vocabularyCandidates();

    /// Looks in the folder and in its "parakeet-tdt-0.6b" subfolder, for each role each candidate
    /// name in turn. Throws std::runtime_error naming what is missing.
    static ParakeetModelFiles locate(const std::filesystem::path& folder);
};

}  // namespace sorvano
