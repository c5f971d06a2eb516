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

ModelPathError::ModelPathError(const std::string& what, const std::string& message)
    : ReportableError("ModelPathError", "modelNotFound", message), what_(what) {}

ModelPathError ModelPathError::modelNotFound(const std::string& what, const fs::path& modelsFolder) {
    const std::string folder = modelsFolder.empty() ? "~/.local/share/Sorvano/Models" : modelsFolder.string();
    return {what, "Model not found: " + what + ". Please place model files in " + folder + "/"};
}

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
    static const std::vector<std::string> names = {"silero_vad.onnx", "silero_vad_v5.onnx"};
    return names;
}

fs::path ModelPathResolver::applicationSupportModelsDir(const EnvironmentMap& env) {
    return applicationDataDirectory(env) / "Models";
}

void ModelPathResolver::checkModelId(const std::optional<std::string>& modelId) const {
    // The id becomes a folder name: one plain component or nothing.
    if (modelId && !isSafePathComponent(*modelId))
        throw ModelPathError::modelNotFound(*modelId, places_.modelsDirectory);
}

std::string ModelPathResolver::findModel(const std::string& name, bool searchBundle, bool skipEnvironmentLookup,
                                         const std::optional<std::string>& modelId) const {
    checkModelId(modelId);
    if (!isSafePathComponent(name)) throw ModelPathError::modelNotFound(name, places_.modelsDirectory);
    if (!skipEnvironmentLookup && places_.environmentFolder) {
        if (modelId && existsAt(*places_.environmentFolder / *modelId / name)) {
            return (*places_.environmentFolder / *modelId / name).string();
        }
        if (existsAt(*places_.environmentFolder / name)) return (*places_.environmentFolder / name).string();
    }
    if (modelId && existsAt(places_.modelsDirectory / *modelId / name)) {
        return (places_.modelsDirectory / *modelId / name).string();
    }
    if (existsAt(places_.modelsDirectory / name)) return (places_.modelsDirectory / name).string();
    if (searchBundle && !places_.bundleDirectory.empty() && existsAt(places_.bundleDirectory / name)) {
        return (places_.bundleDirectory / name).string();
    }
    throw ModelPathError::modelNotFound(name, places_.modelsDirectory);
}

std::string ModelPathResolver::findFirstAvailableModel(const std::vector<std::string>& names, bool searchBundle,
                                                       const std::optional<std::string>& modelId) const {
    checkModelId(modelId);
    if (places_.environmentFolder) {
        for (const auto& name : names) {
            if (!isSafePathComponent(name)) continue;
            if (modelId && existsAt(*places_.environmentFolder / *modelId / name)) {
                return (*places_.environmentFolder / *modelId / name).string();
            }
            if (existsAt(*places_.environmentFolder / name)) return (*places_.environmentFolder / name).string();
        }
    }
    for (const auto& name : names) {
        try {
            return findModel(name, searchBundle, true, modelId);
        } catch (const ModelPathError&) {
        }
    }
    throw ModelPathError::modelNotFound(joined(names), places_.modelsDirectory);
}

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
    fs::path folder = places_.modelsDirectory / modelId;
    if (!ModelManager::isSusurraModelInstalled(folder))
        throw ModelPathError::modelNotFound(modelId, places_.modelsDirectory);
    return SusurraModelPaths{folder.string(), findFirstAvailableModel(vadCandidates(), true, std::nullopt)};
}

}  // namespace sorvano
