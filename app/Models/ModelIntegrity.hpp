#pragma once
// Judging model files on disk: size, SHA-256, a readable diagnosis of an installed Parakeet model,
// and the in-place repair of one known-bad decoder file (a graph declaring an extra output).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Models/ModelCatalogue.hpp"

namespace sorvano {

/// The known-bad decoder: where it sits, and the sizes and digests before and after its repair.
/// Without both digests it is not recognised, and check and repair leave the file alone.
struct DecoderRepairDescriptor {
    std::string modelId = std::string(kDefaultParakeetModelId);
    std::string filename = "decoder.onnx";
    std::string repositoryPath = "onnx/decoder.onnx";
    std::string removedOutput = "prednet_lengths";
    uint64_t unrepairedSize = 35'792'974;
    uint64_t repairedSize = 35'792'915;
    std::optional<std::string> unrepairedSha256;
    std::optional<std::string> repairedSha256;

    bool isKnown() const { return unrepairedSha256.has_value() && repairedSha256.has_value(); }
    bool matches(const std::string& modelId, const std::string& filename) const;
    /// The shipped descriptor. No published copy of that file is known, so it carries no digests.
    static DecoderRepairDescriptor production();
};

/// The file's size, or none when it cannot be read.
std::optional<uint64_t> fileSize(const std::filesystem::path& path);
/// SHA-256 in 1 MiB blocks, compared case-insensitively. Throws ModelManagerError::checksumMismatch
/// ("expected <as given>, got <actual>") or net::NetError when the file cannot be read.
void verifyChecksum(const std::filesystem::path& path, const std::string& expected);

class ModelIntegrity {
public:
    ModelIntegrity(std::filesystem::path modelsDirectory, DecoderRepairDescriptor descriptor);

    const DecoderRepairDescriptor& descriptor() const { return descriptor_; }

    /// True for the repaired decoder at its known size and digest; a wrong digest at that size throws.
    bool isPatchedParakeetDecoder(const std::filesystem::path& file, const std::string& modelId,
                                  const ModelFileInfo& fileInfo) const;
    /// Rewrites the known-bad decoder in place (atomically) and verifies the result.
    void repairParakeetDecoderIfNeeded(const std::string& modelId, const ModelFileInfo& fileInfo,
                                       const std::filesystem::path& file) const;
    /// Checks the decoder in the model's folder and repairs it when it is the known-bad one.
    void ensureParakeetDecoderCompatibility(const std::string& modelId) const;
    /// Missing files and wrong sizes of an installed Parakeet model, as one sentence; none when fine.
    std::optional<std::string> parakeetIntegrityIssue(const ModelInfo& model, bool installed) const;

private:
    std::filesystem::path modelsDirectory_;
    DecoderRepairDescriptor descriptor_;
};

}  // namespace sorvano
