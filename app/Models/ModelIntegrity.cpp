/*
 * Checks model files on disk against the sizes and SHA-256 digests that the catalogue and the
 * decoder descriptor give, and repairs one known decoder by rewriting its protobuf without one
 * graph output. ensureParakeetDecoderCompatibility looks at the decoder in the model's folder and
 * verifies it against whichever known size it has. It hands the unrepaired file to
 * repairParakeetDecoderIfNeeded, which maps the file, rewrites it, replaces it atomically and
 * checks the new digest and size. parakeetIntegrityIssue changes nothing: it returns the first
 * missing or wrongly sized file as one sentence, and it accepts the repaired decoder's size in
 * place of the catalogue's. Every decoder step is skipped when the descriptor lacks either digest.
 */
#include "Models/ModelIntegrity.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "Models/ModelManagerError.hpp"
#include "Models/ProtobufRewriter.hpp"
#include "Net/NetError.hpp"
#include "Net/Sha256.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Files.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

// Appended to every sentence that parakeetIntegrityIssue returns, so each one ends with the same
// remedy.
const char* kRedownload = ". Re-download this model from Settings > Model.";

/// A read-only mapping of a whole file.
class MappedFile {
public:
    // The size comes from seeking to the end. Anything but a positive size leaves the mapping
    // empty, so bytes() gives an empty view and the destructor unmaps nothing. The descriptor is
    // closed once the mapping exists, because the mapping stays valid without it.
    explicit MappedFile(const fs::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw net::NetError("fileFailed", "Cannot read " + path.string() + ": " + std::strerror(errno));
        off_t size = ::lseek(fd, 0, SEEK_END);
        if (size > 0) {
            data_ = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data_ == MAP_FAILED) {
                // errno is saved before close, which may overwrite it.
                int error = errno;
                ::close(fd);
                throw net::NetError("fileFailed", "Cannot read " + path.string() + ": " + std::strerror(error));
            }
            size_ = static_cast<size_t>(size);
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (size_ > 0) ::munmap(data_, size_);
    }
    // A copy would unmap the same region a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

// Both the model id and the file name must equal the descriptor's. No digest is consulted, so this
// holds even when isKnown is false.
bool DecoderRepairDescriptor::matches(const std::string& model, const std::string& file) const {
    return model == modelId && file == filename;
}

DecoderRepairDescriptor DecoderRepairDescriptor::production() { return DecoderRepairDescriptor{}; }

// Errors come back through the error_code instead of being thrown, so a missing or unreadable file
// gives none.
std::optional<uint64_t> fileSize(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<uint64_t>(size);
}

// Only the expected digest is lowercased before the comparison. The message still quotes it as it
// was given.
void verifyChecksum(const fs::path& path, const std::string& expected) {
    std::string actual = net::sha256OfFile(path);
    if (actual != asciiLowercase(expected)) {
        throw ModelManagerError::checksumMismatch("expected " + expected + ", got " + actual);
    }
}

ModelIntegrity::ModelIntegrity(fs::path modelsDirectory, DecoderRepairDescriptor descriptor)
    : modelsDirectory_(std::move(modelsDirectory)), descriptor_(std::move(descriptor)) {}

// A file that does not match the descriptor, or that has any other size, returns false without
// being hashed. At the repaired size the file is hashed, and a wrong digest throws from
// verifyChecksum instead of returning false.
bool ModelIntegrity::isPatchedParakeetDecoder(const fs::path& file, const std::string& modelId,
                                              const ModelFileInfo& fileInfo) const {
    if (!descriptor_.isKnown() || !descriptor_.matches(modelId, fileInfo.filename)) return false;
    auto size = fileSize(file);
    if (!size || *size != descriptor_.repairedSize) return false;
    verifyChecksum(file, *descriptor_.repairedSha256);
    return true;
}

// The incoming fileInfo is used only for its file name. The size picks the case: the unrepaired
// size is rewritten, the repaired size only has its digest checked, and any other size throws.
// With the default descriptor, a file of 35,792,974 bytes is rewritten and must come out at
// 35,792,915.
void ModelIntegrity::repairParakeetDecoderIfNeeded(const std::string& modelId, const ModelFileInfo& fileInfo,
                                                   const fs::path& file) const {
    if (!descriptor_.isKnown() || !descriptor_.matches(modelId, fileInfo.filename)) return;
    auto size = fileSize(file);
    if (!size) throw ModelManagerError::modelRepairFailed("Unable to inspect downloaded " + descriptor_.filename);
    if (*size == descriptor_.unrepairedSize) {
        std::string repaired;
        {
            MappedFile original(file);
            repaired = protobuf::removeGraphOutputIfPresent(original.bytes(), descriptor_.removedOutput);
            // Equal bytes mean that nothing was removed, so the file is not the one this repair
            // knows how to mend.
            if (repaired == original.bytes()) {
                throw ModelManagerError::modelRepairFailed(
                    "Decoder model is incompatible and could not be repaired automatically");
            }
        }
        writeFileAtomically(file, repaired, fs::perms(0600));
        // The digest is checked before the size, so a wrong result throws checksumMismatch even
        // when its size is also wrong.
        verifyChecksum(file, *descriptor_.repairedSha256);
        auto after = fileSize(file);
        if (!after || *after != descriptor_.repairedSize) {
            throw ModelManagerError::modelRepairFailed("Repaired decoder size is invalid");
        }
        return;
    }
    if (*size == descriptor_.repairedSize) {
        verifyChecksum(file, *descriptor_.repairedSha256);
        return;
    }
    throw ModelManagerError::modelRepairFailed("Unexpected " + descriptor_.filename + " size (" +
                                               std::to_string(*size) + " bytes)");
}

void ModelIntegrity::ensureParakeetDecoderCompatibility(const std::string& modelId) const {
    // Without the known file's digests nothing can be recognised, so nothing is touched.
    if (!descriptor_.isKnown() || modelId != descriptor_.modelId || !isSafePathComponent(modelId)) return;
    fs::path file = modelsDirectory_ / modelId / descriptor_.filename;
    std::error_code ec;
    // A decoder that is absent, or whose existence cannot be read, is left alone here. One that
    // exists but whose size cannot be read throws.
    if (!fs::exists(file, ec)) return;
    auto size = fileSize(file);
    if (!size) throw ModelManagerError::modelRepairFailed("Unable to inspect " + descriptor_.filename + " size");
    // Unlike the repair call, this path first checks the unrepaired file's own digest, so only
    // that exact file is rewritten. The ModelFileInfo built here carries the descriptor's own
    // name, so the repair's match always succeeds.
    if (*size == descriptor_.unrepairedSize) {
        verifyChecksum(file, *descriptor_.unrepairedSha256);
        ModelFileInfo info{descriptor_.filename, descriptor_.unrepairedSize, descriptor_.unrepairedSha256,
                           descriptor_.repositoryPath};
        repairParakeetDecoderIfNeeded(modelId, info, file);
        return;
    }
    if (*size == descriptor_.repairedSize) {
        verifyChecksum(file, *descriptor_.repairedSha256);
        return;
    }
    throw ModelManagerError::modelRepairFailed("Unexpected " + descriptor_.filename + " size (" +
                                               std::to_string(*size) + " bytes). Re-download the model.");
}

std::optional<std::string> ModelIntegrity::parakeetIntegrityIssue(const ModelInfo& model, bool installed) const {
    // A model that is not installed, is not a Parakeet model, or has an id that is not one path
    // component reports nothing.
    if (!installed || model.engineType != ASREngineType::parakeet || !isSafePathComponent(model.id)) {
        return std::nullopt;
    }
    for (const auto& file : model.fileInfos) {
        // A file name that is not one plain component is reported as missing, and no path is built
        // from it.
        if (!isSafePathComponent(file.filename)) return "Model file missing: " + file.filename + kRedownload;
        fs::path path = modelsDirectory_ / model.id / file.filename;
        std::error_code ec;
        if (!fs::exists(path, ec)) return "Model file missing: " + file.filename + kRedownload;
        auto size = fileSize(path);
        if (!size) return "Unable to inspect model file: " + file.filename + kRedownload;
        // The repaired decoder is smaller than the catalogue lists, so its size is accepted here
        // without reading its digest.
        if (descriptor_.matches(model.id, file.filename) && *size == descriptor_.repairedSize) continue;
        if (*size != file.sizeBytes) {
            return "Model file size mismatch for " + file.filename + " (expected " +
                   formattedByteCount(file.sizeBytes) + ", got " + formattedByteCount(*size) + ")" + kRedownload;
        }
    }
    return std::nullopt;
}

}  // namespace sorvano
