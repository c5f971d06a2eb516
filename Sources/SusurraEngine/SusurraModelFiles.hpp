#pragma once
// Where a Whisper model variant lives on disk and on the model hub.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorvano {

/// A variant name is used in file names and URLs, so only letters, digits, '.', '_' and '-' are
/// accepted, and it may not start with '.'.
bool isValidModelVariant(std::string_view variant);

/// The ggml file of a variant: "openai_whisper-small" -> "ggml-small.bin", "large-v3-turbo" ->
/// "ggml-large-v3-turbo.bin", any other v -> "ggml-v.bin". Throws WhisperError for an invalid name.
std::string ggmlFileName(std::string_view variant);

/// A published model file with the size and SHA-256 the hub lists for it.
struct PublishedModelFile {
    int64_t size = 0;
    std::string sha256;
};

/// The published files whose digests are compiled in, by file name.
const std::map<std::string, PublishedModelFile>& publishedModelFiles();

/// The model file in `folder` for `variant`: the variant's own file when present, otherwise the only
/// *.bin file in the folder. Nothing when there is none or several. `variant` may be empty.
std::optional<std::filesystem::path> findModelFile(const std::filesystem::path& folder, std::string_view variant);

}  // namespace sorvano
