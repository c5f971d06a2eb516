// The verbs that look and tidy: list, installed, resolve, delete, repair. Ids, names and paths come
// from catalogues and folders that anyone may have written, and are printed as terminalText.

#include <iostream>
#include <optional>

#include "ModelsCommand.hpp"
#include "TerminalText.hpp"

namespace sorvano::models {

// Prints two sections, speech models and formatter models; each row is starred when the manager
// reports that model installed (isModelInstalled) or available (isFormatterModelAvailable). Ids,
// names and the folder go through terminalText, while the size text and the engine type's raw
// value are printed as they come. The verb always returns 0.
int listVerb(ModelsCommand& command) {
    auto manager = command.manager();
    std::cout << "Speech models (" << terminalText(manager->modelsDirectory().string()) << "):\n";
    for (const auto& model : manager->availableModels()) {
        std::cout << (manager->isModelInstalled(model.id) ? "  * " : "    ") << terminalText(model.id) << "  "
                  << terminalText(model.name) << "  " << model.sizeDescription() << "  (" << rawValue(model.engineType)
                  << ")\n";
    }
    std::cout << "Formatter models:\n";
    for (const auto& model : manager->formatterModels()) {
        std::cout << (manager->isFormatterModelAvailable(model.id) ? "  * " : "    ") << terminalText(model.id) << "  "
                  << terminalText(model.name) << "  " << model.sizeDescription() << "\n";
    }
    std::cout << "* installed; default formatter model here: " << terminalText(manager->defaultFormatterModelId())
              << "\n";
    return 0;
}

// Writes one id per line on stdout and returns 0 even when none is installed, so an empty list is
// not a failure.
int installedVerb(ModelsCommand& command) {
    auto manager = command.manager();
    const auto ids = manager->installedModelIds();
    for (const auto& id : ids) std::cout << terminalText(id) << "\n";
    // Said aside, so that the output stays a list of ids (an empty one) for whoever reads it.
    if (ids.empty())
        std::cerr << "No speech model is installed in " << terminalText(manager->modelsDirectory().string()) << "\n";
    return 0;
}

// With no positional the default Parakeet id is used. Paths come from a ModelPathResolver over
// searchPlaces() rather than from the manager, so only --models-dir changes where it looks.
int resolveVerb(ModelsCommand& command) {
    const std::string id = command.modelId(std::string(kDefaultParakeetModelId));
    ModelPathResolver resolver(command.searchPlaces());
    // rfind with position 0 is a prefix test: "susurra-x" takes the Susurra layout (a folder plus
    // a VAD model), any other id the four-file layout below.
    if (id.rfind("susurra-", 0) == 0) {
        SusurraModelPaths paths = resolver.resolveSusurra(id);
        std::cout << "model folder: " << terminalText(paths.modelFolder)
                  << "\nvad:          " << terminalText(paths.vadModelPath) << "\n";
        return 0;
    }
    ModelPaths paths = resolver.resolve(id);
    std::cout << "encoder:    " << terminalText(paths.encoderPath)
              << "\ndecoder:    " << terminalText(paths.decoderPath)
              << "\nvocabulary: " << terminalText(paths.vocabularyPath)
              << "\nvad:        " << terminalText(paths.vadModelPath) << "\n";
    return 0;
}

// The fallback is empty, so without a positional an empty id goes to deleteModel as it is. A
// failure there arrives as an exception, which main reports with exit 1, and the "Deleted" line is
// then not printed.
int deleteVerb(ModelsCommand& command) {
    const std::string id = command.modelId();
    auto manager = command.manager();
    manager->deleteModel(id);
    std::cout << "Deleted " << terminalText(id) << "\n";
    return 0;
}

// The steps run in order: hold the folder, adjust the decoder, check the install, check the files.
// It returns 1 when the model is not installed or has an integrity issue.
int repairVerb(ModelsCommand& command) {
    const std::string id = command.modelId(std::string(kDefaultParakeetModelId));
    auto manager = command.manager();
    // A model still arriving is neither judged nor rewritten.
    std::optional<ModelFolderLock> folderLock;
    // The lock is taken only for ids the manager knows (modelInfo is set); an unknown id goes on
    // without one. The optional keeps the lock held until the verb returns.
    if (manager->modelInfo(id)) folderLock.emplace(manager->holdModelFolder(id, ModelFolderUse::repair));
    // This runs before both checks, so they judge the folder as the compatibility step left it.
    manager->ensureParakeetDecoderCompatibility(id);
    if (!manager->isModelInstalled(id)) {
        std::cout << terminalText(id) << ": not installed in " << terminalText(manager->modelsDirectory().string())
                  << "\n";
        return 1;
    }
    // An issue is a message; when none is returned the files count as present at their expected
    // sizes.
    if (auto issue = manager->parakeetIntegrityIssue(id)) {
        std::cout << terminalText(id) << ": " << terminalText(*issue) << "\n";
        return 1;
    }
    std::cout << terminalText(id) << ": files present at their expected sizes\n";
    return 0;
}

}  // namespace sorvano::models
