#pragma once
// The Parakeet file set in a models folder given on a command line or in SORVANO_MODELS_DIR.

#include <filesystem>
#include <string>

namespace sorvano {

struct ParakeetModelFiles {
    std::string encoderPath;
    std::string decoderPath;
    std::string vocabularyPath;

    /// Looks in the folder and in its "parakeet-tdt-0.6b" subfolder, for each role the catalogue
    /// name first ("encoder-parakeet-tdt-0.6b-v2.onnx", ...) and then the short one ("encoder.onnx",
    /// "decoder.onnx", "vocabulary.txt"). Throws std::runtime_error naming what is missing.
    static ParakeetModelFiles locate(const std::filesystem::path& folder);
};

}  // namespace sorvano
