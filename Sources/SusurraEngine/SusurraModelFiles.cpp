/*
 * Checks variant names, maps them to ggml file names, holds the compiled-in table of published
 * sizes and digests, and finds the model file in a folder. A name is checked before it is used in
 * any path. findModelFile falls back to a lone *.bin file, so a hand-made folder works whatever
 * its file is called.
 */
#include "SusurraEngine/SusurraModelFiles.hpp"

#include <algorithm>
#include <vector>

#include "SusurraEngine/WhisperRecognizer.hpp"

namespace sorvano {

namespace fs = std::filesystem;

bool isValidModelVariant(std::string_view variant) {
    // Banning a leading '.' keeps ".", ".." and hidden names out of paths, and '/' fails the
    // character test below.
    if (variant.empty() || variant.front() == '.' || variant.size() > 200) return false;
    return std::all_of(variant.begin(), variant.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string ggmlFileName(std::string_view variant) {
    if (!isValidModelVariant(variant)) {
        throw WhisperError(WhisperError::Case::modelNotFound,
                           "\"" + std::string(variant) + "\" is not a valid Whisper model name.");
    }
    constexpr std::string_view prefix = "openai_whisper-";
    // The length test leaves "openai_whisper-" on its own as it is, which gives
    // "ggml-openai_whisper-.bin" rather than "ggml-.bin".
    if (variant.substr(0, prefix.size()) == prefix && variant.size() > prefix.size()) {
        variant.remove_prefix(prefix.size());
    }
    return "ggml-" + std::string(variant) + ".bin";
}

const std::map<std::string, PublishedModelFile>& publishedModelFiles() {
    // A function-local static is built once, on the first call, and its initialisation is
    // thread-safe in C++11 and later.
    static const std::map<std::string, PublishedModelFile> files = {
        {"ggml-base.bin", {147'951'465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"}},
        {"ggml-small.bin", {487'601'967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"}},
        {"ggml-large-v3-turbo.bin",
         {1'624'555'275, "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"}},
    };
    return files;
}

std::optional<fs::path> findModelFile(const fs::path& folder, std::string_view variant) {
    std::error_code ec;
    // An invalid or empty variant skips the lookup of its own file, since ggmlFileName would throw
    // for it.
    if (isValidModelVariant(variant)) {
        fs::path own = folder / ggmlFileName(variant);
        if (fs::is_regular_file(own, ec)) return own;
    }
    std::vector<fs::path> candidates;
    // With ec passed in, a missing or unreadable folder gives an empty range instead of throwing,
    // so the result is nothing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".bin" && entry.is_regular_file(ec)) candidates.push_back(entry.path());
    }
    // Several .bin files give nothing rather than a guess.
    if (candidates.size() == 1) return candidates.front();
    return std::nullopt;
}

}  // namespace sorvano
