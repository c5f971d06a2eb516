#pragma once
// The built-in models: four speech models and two formatter models, with the addresses their files
// are fetched from. Nothing outside these lists is ever downloaded, deleted or resolved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/PipelineTypes.hpp"

namespace sorvano {

/// The model hub's origin, with its trailing slash. The manager takes it as a constructor value.
inline constexpr std::string_view kDefaultHubBaseURL = "https://huggingface.co/";
inline constexpr std::string_view kDefaultParakeetModelId = "parakeet-tdt-0.6b";

struct ModelFileInfo {
    /// The file's name inside the model's folder (one path component).
    std::string filename;
    /// The exact size the finished file must have.
    uint64_t sizeBytes = 0;
    /// Expected SHA-256 (64 hex digits, any case); absent means the repository's manifest supplies it.
    std::optional<std::string> sha256;
    /// The file's path in the repository when it differs from `filename`.
    std::optional<std::string> downloadPath;

    bool operator==(const ModelFileInfo&) const = default;
};

struct ModelInfo {
    std::string id;
    std::string name;
    std::string description;
    uint64_t sizeBytes = 0;
    std::optional<std::string> huggingFaceRepo;
    std::string huggingFaceRevision = "main";
    std::vector<std::string> languages;
    std::vector<ModelFileInfo> fileInfos;
    ASREngineType engineType = ASREngineType::parakeet;

    /// <hub>/<repo>/resolve/<revision>/checksums.json; absent without a repository.
    std::optional<std::string> checksumsURL(std::string_view hubBaseURL = kDefaultHubBaseURL) const;
    /// <hub>/<repo>/resolve/<revision>/<downloadPath or filename>; absent without a repository.
    std::optional<std::string> downloadURL(const ModelFileInfo& file, std::string_view hubBaseURL = kDefaultHubBaseURL) const;
    bool hasDownloadURLs() const { return huggingFaceRepo.has_value() && !fileInfos.empty(); }
    /// `sizeBytes` as a file-style byte count ("4.95 GB").
    std::string sizeDescription() const;

    bool operator==(const ModelInfo&) const = default;
};

struct FormatterModelInfo {
    std::string id;
    std::string name;
    std::string description;
    uint64_t sizeBytes = 0;
    /// The hub model id the formatter's child process loads.
    std::string huggingFaceModelId;

    std::string sizeDescription() const;
    bool operator==(const FormatterModelInfo&) const = default;
};

/// The speech catalogue, in display order.
std::vector<ModelInfo> defaultModelRegistry();
/// The formatter catalogue, in display order.
std::vector<FormatterModelInfo> defaultFormatterModelRegistry();

/// "qwen3-1.7b-4bit" with at least 16 GiB of physical memory, else "qwen3-0.6b-4bit".
std::string defaultFormatterModelIdFor(uint64_t physicalMemoryBytes);
/// The Whisper engine's variant name of a model id ("susurra-small" -> "openai_whisper-small").
std::string susurraVariantName(std::string_view modelId);

/// A byte count as the file manager shows it: decimal units, three significant digits ("640 MB").
std::string formattedByteCount(uint64_t bytes);

/// One path component of letters, digits, ".", "_" and "-", neither "." nor "..": the only model ids
/// and file names ever joined to a folder.
bool isSafePathComponent(std::string_view name);
/// A repository path: "/"-separated safe components, none of them empty.
bool isSafeRepositoryPath(std::string_view path);

}  // namespace sorvano
