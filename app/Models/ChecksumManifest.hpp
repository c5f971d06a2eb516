#pragma once
// Expected digests of a hub model's files: from the catalogue, else from the repository's
// "checksums.json". File names in the manifest are map keys only, never joined to a path.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Models/ModelCatalogue.hpp"
#include "Net/Http.hpp"

namespace sorvano {

/// File name to lower-case digest.
using ChecksumMap = std::map<std::string, std::string>;

/// The accepted manifest shapes, in order: an object of strings; the string members of any object;
/// its "files" object (digest strings or {"sha256": ...}); its "files" array of
/// {"filename", "sha256"}. Empty when nothing usable is found; never throws.
ChecksumMap parseChecksumsManifest(std::string_view bytes);

/// The catalogue's digests when every file carries one (no request); otherwise the manifest, fetched
/// with one GET under `options` (the download's cancel flag and stall rule). Throws ModelManagerError
/// (missingChecksumManifest, invalidChecksumManifest) or net::NetError for transport failures, stalls
/// and cancellation.
ChecksumMap loadChecksums(const ModelInfo& model, std::string_view hubBaseURL,
                          const net::TransferOptions& options = {});

/// The file's own digest, else the manifest's entry under its file name; lower-cased; none when neither.
std::optional<std::string> checksumForFile(const ModelFileInfo& file, const ChecksumMap& checksums);

}  // namespace sorvano
