#include "ASR/ParakeetModelFiles.hpp"

#include <initializer_list>
#include <stdexcept>

namespace sorvano {

namespace {

std::string find(const std::filesystem::path& folder, std::initializer_list<const char*> names, const char* role) {
    std::string looked;
    for (const char* name : names) {
        for (const auto& candidate : {folder / "parakeet-tdt-0.6b" / name, folder / name}) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
        }
        looked += looked.empty() ? name : std::string(" or ") + name;
    }
    throw std::runtime_error(std::string("No Parakeet ") + role + " (" + looked + ") in " + folder.string());
}

}  // namespace

ParakeetModelFiles ParakeetModelFiles::locate(const std::filesystem::path& folder) {
    return ParakeetModelFiles{
        find(folder, {"encoder-parakeet-tdt-0.6b-v2.onnx", "encoder.onnx"}, "encoder"),
        find(folder, {"decoder_joint-parakeet-tdt-0.6b-v2.onnx", "decoder.onnx"}, "decoder"),
        find(folder, {"parakeet_vocab_1024.json", "vocabulary.txt"}, "vocabulary"),
    };
}

}  // namespace sorvano
