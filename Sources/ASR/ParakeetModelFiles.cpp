/*
 * Finds the encoder, decoder and vocabulary files of a Parakeet model in a folder. locate runs
 * find once per role over that role's candidate list and returns the first regular file found for
 * each, or throws std::runtime_error naming every name it tried.
 */
#include "ASR/ParakeetModelFiles.hpp"

#include <stdexcept>

#include "Shared/Files.hpp"

namespace sorvano {

namespace {

std::string find(const std::filesystem::path& folder, const std::vector<std::string>& names, const char* role) {
    std::string looked, refused;
    for (const auto& name : names) {
        // For each name the subfolder is tried first, but list order outranks place:
        // encoder-model.onnx in the folder beats encoder.onnx in the subfolder.
        for (const auto& candidate : {folder / "parakeet-tdt-0.6b" / name, folder / name}) {
            if (regularFileAt(candidate, refused)) return candidate.string();
        }
        looked += looked.empty() ? name : " or " + name;
    }
    // The names read "a or b or c"; any text regularFileAt left in refused is appended.
    throw std::runtime_error(std::string("No Parakeet ") + role + " (" + looked + ") in " + folder.string() +
                             (refused.empty() ? "" : ": " + refused));
}

}  // namespace

const std::vector<std::string>& ParakeetModelFiles::encoderCandidates() {
    static const std::vector<std::string> names = {"encoder-model.onnx", "encoder-parakeet-tdt-0.6b-v2.onnx",
                                                    "encoder.onnx"};
    return names;
}

const std::vector<std::string>& ParakeetModelFiles::decoderCandidates() {
    static const std::vector<std::string> names = {"decoder_joint-model.onnx",
                                                    "decoder_joint-parakeet-tdt-0.6b-v2.onnx", "decoder.onnx"};
    return names;
}

const std::vector<std::string>& ParakeetModelFiles::vocabularyCandidates() {
    static const std::vector<std::string> names = {"vocab.txt", "parakeet_vocab_1024.json", "vocabulary.txt"};
    return names;
}

ParakeetModelFiles ParakeetModelFiles::locate(const std::filesystem::path& folder) {
    return ParakeetModelFiles{
        find(folder, encoderCandidates(), "encoder"),
        find(folder, decoderCandidates(), "decoder"),
        find(folder, vocabularyCandidates(), "vocabulary"),
    };
}

}  // namespace sorvano
