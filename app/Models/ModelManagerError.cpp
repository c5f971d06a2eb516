/*
 * Builds each model-management failure from a case and the sentence the views show. Each named
 * factory writes its fixed wording and hands the case to the private constructor. That constructor
 * passes the family name "ModelManagerError", the case's text name and the sentence to
 * ReportableError. It also keeps the case so kind() can be switched on without parsing the
 * message.
 */
#include "Models/ModelManagerError.hpp"

#include "Models/ModelCatalogue.hpp"

namespace sorvano {

namespace {

// Spells each case exactly as its enumerator, so a report names the case as text. The switch lists
// all eleven cases; "unknown" is reached only for a value outside the enum, such as one cast from
// an integer.
const char* caseName(ModelManagerError::Case kind) {
    using Case = ModelManagerError::Case;
    switch (kind) {
        case Case::modelNotFound: return "modelNotFound";
        case Case::noDownloadURL: return "noDownloadURL";
        case Case::missingChecksumManifest: return "missingChecksumManifest";
        case Case::invalidChecksumManifest: return "invalidChecksumManifest";
        case Case::missingChecksum: return "missingChecksum";
        case Case::downloadFailed: return "downloadFailed";
        case Case::checksumMismatch: return "checksumMismatch";
        case Case::invalidFileSize: return "invalidFileSize";
        case Case::modelRepairFailed: return "modelRepairFailed";
        case Case::insufficientDiskSpace: return "insufficientDiskSpace";
        case Case::modelInUse: return "modelInUse";
    }
    return "unknown";
}

}  // namespace

ModelManagerError::ModelManagerError(Case kind, const std::string& message)
    : ReportableError("ModelManagerError", caseName(kind), message), kind_(kind) {}

ModelManagerError ModelManagerError::modelNotFound(const std::string& id) {
    return {Case::modelNotFound, "Model not found: " + id};
}
ModelManagerError ModelManagerError::noDownloadURL(const std::string& text) {
    return {Case::noDownloadURL, "No download URL for model: " + text};
}
ModelManagerError ModelManagerError::missingChecksumManifest(const std::string& id) {
    return {Case::missingChecksumManifest, "Missing checksums manifest for model: " + id};
}
ModelManagerError ModelManagerError::invalidChecksumManifest(const std::string& id) {
    return {Case::invalidChecksumManifest, "Invalid checksums manifest for model: " + id};
}
ModelManagerError ModelManagerError::missingChecksum(const std::string& text) {
    return {Case::missingChecksum, "Missing checksum for file: " + text};
}
// A full stop is added to the cause unless it already ends in one, and an empty cause gets none.
// For the cause "The connection timed out" and the file "big/model.bin", the message is "The
// connection timed out. Downloading big/model.bin failed."
ModelManagerError ModelManagerError::downloadFailed(const std::string& file, const std::string& cause) {
    // What the user can act on comes first; which file it stopped at is for the curious.
    std::string sentence = cause;
    if (!sentence.empty() && sentence.back() != '.') sentence += '.';
    return {Case::downloadFailed, sentence + " Downloading " + file + " failed."};
}
ModelManagerError ModelManagerError::checksumMismatch(const std::string& detail) {
    return {Case::checksumMismatch, "Checksum mismatch for model: " + detail};
}
// Both counts are raw decimal bytes from std::to_string. For example, expected 1024 and got 512
// reads "...: expected 1024 bytes, got 512".
ModelManagerError ModelManagerError::invalidFileSize(const std::string& text, uint64_t expected, uint64_t actual) {
    return {Case::invalidFileSize, "Invalid downloaded size for " + text + ": expected " + std::to_string(expected) +
                                       " bytes, got " + std::to_string(actual)};
}
ModelManagerError ModelManagerError::modelRepairFailed(const std::string& reason) {
    return {Case::modelRepairFailed, "Model repair failed: " + reason};
}
// Unlike invalidFileSize, both amounts go through formattedByteCount, declared with the catalogue,
// rather than std::to_string.
ModelManagerError ModelManagerError::insufficientDiskSpace(uint64_t required, uint64_t available) {
    return {Case::insufficientDiskSpace, "Insufficient disk space: " + formattedByteCount(required) + " required, " +
                                             formattedByteCount(available) + " available"};
}

// The sentence is used as given, with no prefix, because the caller composes the whole refusal.
ModelManagerError ModelManagerError::modelInUse(const std::string& sentence) { return {Case::modelInUse, sentence}; }

}  // namespace sorvano
