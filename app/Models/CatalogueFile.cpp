/*
 * Turns catalogue JSON into ModelInfo records and refuses any entry whose id, file names, revision
 * or repository path fail the safe-path checks. loadCatalogueFile reads the file under a size cap
 * and hands the bytes to parseCatalogue. parseCatalogue requires a JSON array and maps each
 * element through parseModel, which calls parseFile for each element of "files". The helpers text,
 * optionalText and count each read one member and throw CatalogueFileError on a wrong type, so the
 * first bad member rejects the whole catalogue.
 */
#include "Models/CatalogueFile.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "Shared/BoundedJson.hpp"
#include "Shared/Files.hpp"

namespace sorvano {

namespace {

using nlohmann::json;

// An absent key yields the fallback. A present key of any other type, null included, throws
// instead, so {"name": null} is an error rather than the id.
std::string text(const json& object, const char* key, const std::string& fallback = {}) {
    auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (!found->is_string()) throw CatalogueFileError(std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

// Only absence gives nullopt; a present non-string member still throws through text.
std::optional<std::string> optionalText(const json& object, const char* key) {
    if (object.find(key) == object.end()) return std::nullopt;
    return text(object, key);
}

// There is no fallback here, so an absent key throws too. Only unsigned integers pass: 0 is
// accepted, while -1 and 12.5 are refused.
uint64_t count(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) {
        throw CatalogueFileError(std::string("\"") + key + "\" must be a byte count");
    }
    return found->get<uint64_t>();
}

ModelFileInfo parseFile(const json& entry, const std::string& modelId) {
    if (!entry.is_object()) throw CatalogueFileError("the files of " + modelId + " must be objects");
    ModelFileInfo file;
    file.filename = text(entry, "filename");
    // The file name must be a single safe component because it is joined to the model's folder.
    if (!isSafePathComponent(file.filename)) {
        throw CatalogueFileError("file name \"" + file.filename + "\" of " + modelId + " is not a plain file name");
    }
    file.sizeBytes = count(entry, "sizeBytes");
    file.sha256 = optionalText(entry, "sha256");
    file.downloadPath = optionalText(entry, "downloadPath");
    // A download path may span several "/"-separated components, but each one is checked.
    if (file.downloadPath && !isSafeRepositoryPath(*file.downloadPath)) {
        throw CatalogueFileError("download path \"" + *file.downloadPath + "\" of " + modelId + " is not allowed");
    }
    return file;
}

ModelInfo parseModel(const json& entry) {
    if (!entry.is_object()) throw CatalogueFileError("every catalogue entry must be an object");
    ModelInfo model;
    model.id = text(entry, "id");
    if (!isSafePathComponent(model.id)) throw CatalogueFileError("model id \"" + model.id + "\" is not allowed");
    // The name defaults to the id, and the description defaults to empty.
    model.name = text(entry, "name", model.id);
    model.description = text(entry, "description");
    // An absent engine means "parakeet"; an unrecognised engine name throws.
    auto engine = asrEngineTypeFromRawValue(text(entry, "engine", "parakeet"));
    if (!engine) throw CatalogueFileError("unknown engine for " + model.id);
    model.engineType = *engine;
    model.huggingFaceRepo = optionalText(entry, "repository");
    if (model.huggingFaceRepo && !isSafeRepositoryPath(*model.huggingFaceRepo)) {
        throw CatalogueFileError("repository of " + model.id + " is not allowed");
    }
    // The revision defaults to "main" and must be one component, so any revision containing "/" is
    // refused.
    model.huggingFaceRevision = text(entry, "revision", "main");
    if (!isSafePathComponent(model.huggingFaceRevision)) {
        throw CatalogueFileError("revision of " + model.id + " is not allowed");
    }
    // Languages are read leniently: a non-array value or non-string items are skipped silently,
    // unlike "files", which throws.
    if (auto languages = entry.find("languages"); languages != entry.end() && languages->is_array()) {
        for (const auto& language : *languages) {
            if (language.is_string()) model.languages.push_back(language.get<std::string>());
        }
    }
    // An absent "files" leaves the list empty, which makes hasDownloadURLs false.
    if (auto files = entry.find("files"); files != entry.end()) {
        if (!files->is_array()) throw CatalogueFileError("\"files\" of " + model.id + " must be a list");
        for (const auto& file : *files) model.fileInfos.push_back(parseFile(file, model.id));
    }
    // An explicit size wins even when it disagrees with the files. Otherwise the files' sizes are
    // summed, so files of 100 and 250 bytes give 350, and no files give 0.
    if (entry.contains("sizeBytes")) {
        model.sizeBytes = count(entry, "sizeBytes");
    } else {
        for (const auto& file : model.fileInfos) model.sizeBytes += file.sizeBytes;
    }
    return model;
}

}  // namespace

// Malformed input, or input the bounded parser discards, gets the same message as a non-list. An
// empty list yields no models, and duplicate ids are kept as separate entries.
std::vector<ModelInfo> parseCatalogue(std::string_view bytes) {
    json document = parseBoundedJsonOrDiscard(bytes);
    if (document.is_discarded() || !document.is_array()) {
        throw CatalogueFileError("a catalogue is a JSON list of models");
    }
    std::vector<ModelInfo> models;
    for (const auto& entry : document) models.push_back(parseModel(entry));
    return models;
}

std::vector<ModelInfo> loadCatalogueFile(const std::filesystem::path& path) {
    std::string bytes;
    try {
        // Files larger than kMaxCatalogueBytes are refused here, before any parsing.
        bytes = readDocumentFile(path, kMaxCatalogueBytes);
    } catch (const FileReadError& error) {
        // "cannot read PATH: why" becomes "cannot read the catalogue PATH: why".
        const std::string why = std::string(error.what()).substr(std::strlen("cannot read "));
        throw CatalogueFileError("cannot read the catalogue " + why);
    }
    try {
        return parseCatalogue(bytes);
    } catch (const CatalogueFileError& error) {
        // Parse errors gain the path as a prefix, for example "PATH: model id "x" is not allowed".
        // Read errors are already worded by the handler above.
        throw CatalogueFileError(path.string() + ": " + error.what());
    }
}

}  // namespace sorvano
