// The verbs that look and tidy: list, installed, resolve, delete, repair.

#include <iostream>

#include "ModelsCommand.hpp"

namespace sorvano::models {

int listVerb(ModelsCommand& command) {
    auto manager = command.manager();
    std::cout << "Speech models (" << manager->modelsDirectory().string() << "):\n";
    for (const auto& model : manager->availableModels()) {
        std::cout << (manager->isModelInstalled(model.id) ? "  * " : "    ") << model.id << "  " << model.name << "  "
                  << model.sizeDescription() << "  (" << rawValue(model.engineType) << ")\n";
    }
    std::cout << "Formatter models:\n";
    for (const auto& model : manager->formatterModels()) {
        std::cout << (manager->isFormatterModelAvailable(model.id) ? "  * " : "    ") << model.id << "  " << model.name
                  << "  " << model.sizeDescription() << "\n";
    }
    std::cout << "* installed; default formatter model here: " << manager->defaultFormatterModelId() << "\n";
    return 0;
}

int installedVerb(ModelsCommand& command) {
    auto manager = command.manager();
    const auto ids = manager->installedModelIds();
    for (const auto& id : ids) std::cout << id << "\n";
    // Said aside, so that the output stays a list of ids (an empty one) for whoever reads it.
    if (ids.empty()) std::cerr << "No speech model is installed in " << manager->modelsDirectory().string() << "\n";
    return 0;
}

int resolveVerb(ModelsCommand& command) {
    const std::string id = command.modelId(std::string(kDefaultParakeetModelId));
    ModelPathResolver resolver(command.searchPlaces());
    if (id.rfind("susurra-", 0) == 0) {
        SusurraModelPaths paths = resolver.resolveSusurra(id);
        std::cout << "model folder: " << paths.modelFolder << "\nvad:          " << paths.vadModelPath << "\n";
        return 0;
    }
    ModelPaths paths = resolver.resolve(id);
    std::cout << "encoder:    " << paths.encoderPath << "\ndecoder:    " << paths.decoderPath
              << "\nvocabulary: " << paths.vocabularyPath << "\nvad:        " << paths.vadModelPath << "\n";
    return 0;
}

int deleteVerb(ModelsCommand& command) {
    const std::string id = command.modelId();
    auto manager = command.manager();
    manager->deleteModel(id);
    std::cout << "Deleted " << id << "\n";
    return 0;
}

int repairVerb(ModelsCommand& command) {
    const std::string id = command.modelId(std::string(kDefaultParakeetModelId));
    auto manager = command.manager();
    manager->ensureParakeetDecoderCompatibility(id);
    if (!manager->isModelInstalled(id)) {
        std::cout << id << ": not installed in " << manager->modelsDirectory().string() << "\n";
        return 1;
    }
    if (auto issue = manager->parakeetIntegrityIssue(id)) {
        std::cout << id << ": " << *issue << "\n";
        return 1;
    }
    std::cout << id << ": files present at their expected sizes\n";
    return 0;
}

}  // namespace sorvano::models
