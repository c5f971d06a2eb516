/*
 * Turns model file names into paths on disk. lookUp builds an ordered list of candidate paths for
 * one name and returns the first that is a regular file: the SORVANO_MODELS_DIR folder, with the
 * model subfolder tried before its root, then the models folder in the same way, then the bundle
 * when asked. findFirstAvailableModel tries a list of alternative names, and resolve and
 * resolveSusurra combine these lookups for one pipeline. Each public entry checks the model id
 * first, and every miss throws a ModelPathError that carries what was refused along the way.
 */
#include "Models/ModelPathResolver.hpp"

#include "ASR/ParakeetModelFiles.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Models/ModelManager.hpp"
#include "Shared/Files.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += text.empty() ? name : " or " + name;
    return text;
}

}  // namespace

// what_ keeps the bare name that was looked for, so lookedFor() can return it apart from the full
// message.
ModelPathError::ModelPathError(const std::string& what, const std::string& message)
    : ReportableError("ModelPathError", "modelNotFound", message), what_(what) {}

ModelPathError ModelPathError::modelNotFound(const std::string& what, const fs::path& modelsFolder,
                                             const std::string& refused) {
    // An empty modelsFolder only changes the text of the message to the literal default path;
    // nothing is searched there.
    const std::string folder = modelsFolder.empty() ? "~/.local/share/Sorvano/Models" : modelsFolder.string();
    return {what, "Model not found: " + what + ". Please place model files in " + folder + "/" +
                      (refused.empty() ? "" : " (" + refused + ")")};
}

// environmentFolder is set only when the variable is present, while the models and bundle folders
// are always filled; an empty bundle folder is taken by lookUp as no bundle.
ModelSearchPlaces ModelSearchPlaces::fromEnvironment(const EnvironmentMap& env) {
    ModelSearchPlaces places;
    if (auto folder = environmentValue(env, "SORVANO_MODELS_DIR")) places.environmentFolder = fs::path(*folder);
    places.modelsDirectory = ModelPathResolver::applicationSupportModelsDir(env);
    places.bundleDirectory = bundledResourceDirectory();
    return places;
}

ModelPathResolver::ModelPathResolver(ModelSearchPlaces places) : places_(std::move(places)) {}

const std::vector<std::string>& ModelPathResolver::encoderCandidates() {
    return ParakeetModelFiles::encoderCandidates();
}
const std::vector<std::string>& ModelPathResolver::decoderCandidates() {
    return ParakeetModelFiles::decoderCandidates();
}
const std::vector<std::string>& ModelPathResolver::vocabularyCandidates() {
    return ParakeetModelFiles::vocabularyCandidates();
}
const std::vector<std::string>& ModelPathResolver::vadCandidates() {
    // Names are tried in this order, so silero_vad.onnx wins when both files are in the same
    // place.
    static const std::vector<std::string> names = {"silero_vad.onnx", "silero_vad_v5.onnx"};
    return names;
}

fs::path ModelPathResolver::applicationSupportModelsDir(const EnvironmentMap& env) {
    return applicationDataDirectory(env) / "Models";
}

// A missing id passes. A bad id throws before any disk access and is reported against the models
// folder.
void ModelPathResolver::checkModelId(const std::optional<std::string>& modelId) const {
    // The id becomes a folder name: one plain component or nothing.
    if (modelId && !isSafePathComponent(*modelId))
        throw ModelPathError::modelNotFound(*modelId, places_.modelsDirectory);
}

std::string ModelPathResolver::findModel(const std::string& name, bool searchBundle, bool skipEnvironmentLookup,
                                         const std::optional<std::string>& modelId) const {
    // lookUp joins modelId into paths without checking it, so the id is checked here first.
    checkModelId(modelId);
    std::string refused;
    if (auto found = lookUp(name, searchBundle, skipEnvironmentLookup, modelId, refused)) return *found;
    throw ModelPathError::modelNotFound(name, places_.modelsDirectory, refused);
}

std::string ModelPathResolver::findFirstAvailableModel(const std::vector<std::string>& names, bool searchBundle,
                                                       const std::optional<std::string>& modelId) const {
    checkModelId(modelId);
    std::string refused;
    // The environment folder is searched for all names before any other place, so it outranks name
    // order: with names {a, b}, b in SORVANO_MODELS_DIR and a in the models folder, the result is
    // the environment's b.
    if (places_.environmentFolder) {
        for (const auto& name : names) {
            if (!isSafePathComponent(name)) continue;
            if (modelId && regularFileAt(*places_.environmentFolder / *modelId / name, refused)) {
                return (*places_.environmentFolder / *modelId / name).string();
            }
            if (regularFileAt(*places_.environmentFolder / name, refused)) {
                return (*places_.environmentFolder / name).string();
            }
        }
    }
    for (const auto& name : names) {
        // skipEnvironmentLookup is true because the loop above already covered the environment
        // folder for every name.
        if (auto found = lookUp(name, searchBundle, true, modelId, refused)) return *found;
    }
    throw ModelPathError::modelNotFound(joined(names), places_.modelsDirectory, refused);
}

std::optional<std::string> ModelPathResolver::lookUp(const std::string& name, bool searchBundle,
                                                     bool skipEnvironmentLookup,
                                                     const std::optional<std::string>& modelId,
                                                     std::string& refused) const {
    // An unsafe name is never joined to a folder; it is simply not found.
    if (!isSafePathComponent(name)) return std::nullopt;
    // Only a regular file is a model file: a named pipe would hold the model's load for ever.
    std::vector<fs::path> candidates;
    // Candidates are pushed in search order: environment folder, then models folder, each with the
    // model subfolder first, then the bundle, which is searched only at its root.
    if (!skipEnvironmentLookup && places_.environmentFolder) {
        if (modelId) candidates.push_back(*places_.environmentFolder / *modelId / name);
        candidates.push_back(*places_.environmentFolder / name);
    }
    if (modelId) candidates.push_back(places_.modelsDirectory / *modelId / name);
    candidates.push_back(places_.modelsDirectory / name);
    if (searchBundle && !places_.bundleDirectory.empty()) candidates.push_back(places_.bundleDirectory / name);
    for (const auto& candidate : candidates) {
        // The first regular file wins, and later candidates are not examined.
        if (regularFileAt(candidate, refused)) return candidate.string();
    }
    return std::nullopt;
}

// The encoder and decoder come only from the environment and models folders, while the vocabulary
// and VAD model may fall back to the bundle. The first missing file throws, and the later ones are
// not looked up.
ModelPaths ModelPathResolver::resolve(const std::optional<std::string>& modelId) const {
    ModelPaths paths;
    paths.encoderPath = findFirstAvailableModel(encoderCandidates(), false, modelId);
    paths.decoderPath = findFirstAvailableModel(decoderCandidates(), false, modelId);
    paths.vocabularyPath = findFirstAvailableModel(vocabularyCandidates(), true, modelId);
    paths.vadModelPath = findFirstAvailableModel(vadCandidates(), true, modelId);
    return paths;
}

SusurraModelPaths ModelPathResolver::resolveSusurra(const std::string& modelId) const {
    checkModelId(modelId);
    // A Susurra model is a folder directly under the models folder; SORVANO_MODELS_DIR is not
    // consulted for it.
    fs::path folder = places_.modelsDirectory / modelId;
    if (!ModelManager::isSusurraModelInstalled(folder))
        throw ModelPathError::modelNotFound(modelId, places_.modelsDirectory);
    // The VAD model is searched without the model id, so only the folder roots and the bundle are
    // tried.
    return SusurraModelPaths{folder.string(), findFirstAvailableModel(vadCandidates(), true, std::nullopt)};
}

}  // namespace sorvano
