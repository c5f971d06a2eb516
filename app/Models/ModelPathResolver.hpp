#pragma once
// Finds the model files on disk before a pipeline is built: a folder named by SORVANO_MODELS_DIR,
// the model's own folder and the models folder root, and for the vocabulary and VAD model the
// bundled resources. Every miss is a ModelPathError naming what was looked for.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Environment.hpp"
#include "Shared/ReportableError.hpp"

namespace sorvano {

struct ModelPaths {
    std::string encoderPath;
    std::string decoderPath;
    std::string vocabularyPath;
    std::string vadModelPath;
};

struct SusurraModelPaths {
    std::string modelFolder;
    std::string vadModelPath;
};

class ModelPathError : public ReportableError {
public:
    /// "Model not found: <what>. Please place model files in <models folder>/": the folder the lookup
    /// searched ($XDG_DATA_HOME/Sorvano/Models unless another was given). `refused`, when given, says
    /// in parentheses what was there but is no model file ("PATH is there, but it is a named pipe, ...").
    static ModelPathError modelNotFound(const std::string& what, const std::filesystem::path& modelsFolder,
                                        const std::string& refused = {});
    const std::string& lookedFor() const { return what_; }

private:
    ModelPathError(const std::string& what, const std::string& message);
    std::string what_;
};

/// The folders one lookup searches.
struct ModelSearchPlaces {
    /// SORVANO_MODELS_DIR, when the environment defines it (with any value).
    std::optional<std::filesystem::path> environmentFolder;
    /// The models folder ($XDG_DATA_HOME/Sorvano/Models).
    std::filesystem::path modelsDirectory;
    /// Bundled resources; empty means none.
    std::filesystem::path bundleDirectory;

    /// From the given environment, with the installed program's resource folder.
    static ModelSearchPlaces fromEnvironment(const EnvironmentMap& env = processEnvironment());
};

class ModelPathResolver {
public:
    explicit ModelPathResolver(ModelSearchPlaces places = ModelSearchPlaces::fromEnvironment());

    static const std::vector<std::string>& encoderCandidates();
    static const std::vector<std::string>& decoderCandidates();
    static const std::vector<std::string>& vocabularyCandidates();
    static const std::vector<std::string>& vadCandidates();

    /// The default models folder for the environment: $XDG_DATA_HOME/Sorvano/Models.
    static std::filesystem::path applicationSupportModelsDir(const EnvironmentMap& env = processEnvironment());

    std::string findModel(const std::string& name, bool searchBundle, bool skipEnvironmentLookup,
                          const std::optional<std::string>& modelId) const;
    std::string findFirstAvailableModel(const std::vector<std::string>& names, bool searchBundle,
                                        const std::optional<std::string>& modelId) const;
    ModelPaths resolve(const std::optional<std::string>& modelId) const;
    SusurraModelPaths resolveSusurra(const std::string& modelId) const;

private:
    void checkModelId(const std::optional<std::string>& modelId) const;
    /// The first regular file named `name` in the places searched, in order; what is there but no
    /// regular file is noted in `refused`.
    std::optional<std::string> lookUp(const std::string& name, bool searchBundle, bool skipEnvironmentLookup,
                                      const std::optional<std::string>& modelId, std::string& refused) const;
    ModelSearchPlaces places_;
};

}  // namespace sorvano
