/*
 * Builds the map of expected lower-case SHA-256 digests keyed by file name, and looks up one
 * file's digest in it. loadChecksums skips the network when every catalogue file carries its own
 * digest. Otherwise it fetches the repository's checksums.json and lets parseChecksumsManifest try
 * each accepted shape in turn. checksumForFile prefers a file's own digest over the map.
 */
#include "Models/ChecksumManifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "Models/ModelManagerError.hpp"
#include "Net/Http.hpp"
#include "Shared/BoundedJson.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

ChecksumMap parseChecksumsManifest(std::string_view bytes) {
    nlohmann::json document = parseBoundedJsonOrDiscard(bytes);
    // Bad JSON gives an empty map rather than throwing; loadChecksums turns that empty map into
    // invalidChecksumManifest.
    if (document.is_discarded() || !document.is_object()) return {};

    ChecksumMap map;
    for (const auto& [name, value] : document.items()) {
        if (value.is_string()) map[name] = asciiLowercase(value.get<std::string>());
    }
    // An object of strings only (possibly empty) is a manifest as it stands.
    bool allStrings = std::all_of(document.begin(), document.end(), [](const auto& v) { return v.is_string(); });
    // If any top-level member is a string, only those members count and "files" is ignored. For
    // example, {"a.onnx": "AB", "files": {...}} yields a.onnx -> "ab". {} counts as all strings
    // and returns empty.
    if (allStrings || !map.empty()) return map;

    // This point is reached only when no top-level member is a string.
    auto files = document.find("files");
    if (files == document.end()) return map;
    if (files->is_object()) {
        for (const auto& [name, value] : files->items()) {
            if (value.is_string()) {
                map[name] = asciiLowercase(value.get<std::string>());
            } else if (value.is_object()) {
                auto digest = value.find("sha256");
                if (digest != value.end() && digest->is_string()) map[name] = asciiLowercase(digest->get<std::string>());
            }
        }
        // An object-valued "files" that yields nothing ends in an empty map, because the array
        // branch cannot apply to it.
        if (!map.empty()) return map;
    }
    // Array entries that are not objects, or that lack either string, are skipped. A repeated
    // filename overwrites the earlier digest.
    if (files->is_array()) {
        for (const auto& entry : *files) {
            if (!entry.is_object()) continue;
            auto name = entry.find("filename");
            auto digest = entry.find("sha256");
            if (name != entry.end() && name->is_string() && digest != entry.end() && digest->is_string()) {
                map[name->get<std::string>()] = asciiLowercase(digest->get<std::string>());
            }
        }
    }
    return map;
}

ChecksumMap loadChecksums(const ModelInfo& model, std::string_view hubBaseURL,
                          const net::TransferOptions& options) {
    // all_of is true for an empty list, so a model without files gets an empty map and no request
    // is made.
    bool allListed = std::all_of(model.fileInfos.begin(), model.fileInfos.end(),
                                 [](const ModelFileInfo& file) { return file.sha256.has_value(); });
    if (allListed) {
        ChecksumMap map;
        for (const auto& file : model.fileInfos) map[file.filename] = asciiLowercase(*file.sha256);
        return map;
    }
    auto url = model.checksumsURL(hubBaseURL);
    // A model without a repository has no manifest URL, which is reported as a missing manifest.
    if (!url) throw ModelManagerError::missingChecksumManifest(model.id);
    net::HttpResponse response = net::get(*url, options);
    // Any non-2xx status, such as 404, counts as a missing manifest rather than an invalid one.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw ModelManagerError::missingChecksumManifest(model.id);
    }
    ChecksumMap map = parseChecksumsManifest(response.body);
    if (map.empty()) throw ModelManagerError::invalidChecksumManifest(model.id);
    return map;
}

std::optional<std::string> checksumForFile(const ModelFileInfo& file, const ChecksumMap& checksums) {
    // The catalogue digest is lower-cased here as well, so it compares equal to the manifest's
    // lower-cased entries.
    if (file.sha256) return asciiLowercase(*file.sha256);
    auto found = checksums.find(file.filename);
    if (found == checksums.end()) return std::nullopt;
    return found->second;
}

}  // namespace sorvano
