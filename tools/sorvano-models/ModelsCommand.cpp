/*
 * Turns the parsed options of one run into what the verbs use: a model manager and search places
 * that take --models-dir, --hub and --catalogue into account, the model id from the first
 * positional argument, and the table that ties each verb name to its usage text, description,
 * number and function.
 */
#include "ModelsCommand.hpp"

#include "Models/CatalogueFile.hpp"
#include "Shared/Files.hpp"

namespace sorvano::models {

// Each call makes a new manager; an option left out keeps the default of ModelManagerOptions, and
// a catalogue file is read here, so a file that cannot be loaded fails this call.
std::unique_ptr<ModelManager> ModelsCommand::manager() {
    ModelManagerOptions managerOptions;
    if (auto dir = options.value("models-dir")) managerOptions.modelsDirectory = *dir;
    if (auto hub = options.value("hub")) managerOptions.hubBaseURL = *hub;
    if (auto file = options.value("catalogue")) managerOptions.catalogue = loadCatalogueFile(*file);
    return std::make_unique<ModelManager>(std::move(managerOptions), executor);
}

// Starts from the environment's places, and --models-dir replaces only the models directory.
ModelSearchPlaces ModelsCommand::searchPlaces() const {
    ModelSearchPlaces places = ModelSearchPlaces::fromEnvironment();
    if (auto dir = options.value("models-dir")) places.modelsDirectory = *dir;
    return places;
}

// The first positional wins and any after it are ignored here; with none, an empty fallback throws
// the usage error "which model?" while a non-empty one, as resolve's default, is returned.
std::string ModelsCommand::modelId(const std::string& fallback) const {
    const auto& positionals = options.positionals();
    if (!positionals.empty()) return positionals.front();
    if (fallback.empty()) throw ToolUsageError("which model?");
    return fallback;
}

// A function-local static, built once on the first call and shared by every later one.
const std::vector<Verb>& verbs() {
    static const std::vector<Verb> all = {
        {"list", "[--catalogue FILE]", "the speech and formatter models, with their sizes and whether they are here", 0,
         listVerb},
        {"installed", "[--catalogue FILE]", "the ids of the installed speech models, one a line", 0, installedVerb},
        {"resolve", "[ID]", "the files a pipeline would load for the model (default parakeet-tdt-0.6b)", 1, resolveVerb},
        {"download", "ID [--hub URL] [--catalogue FILE]",
         "fetches and verifies the model's files, resuming a partial download; Ctrl-C or SIGTERM stops and keeps it; "
         "another download of the model under way is waited for",
         1, downloadVerb},
        {"delete", "ID [--catalogue FILE]", "removes a downloaded model's folder, unless a download of it is under way", 1,
         deleteVerb},
        {"repair", "[ID] [--catalogue FILE]",
         "checks and repairs a known-bad decoder, then reports missing or wrong-sized files (not while a download of "
         "the model is under way)",
         1, repairVerb},
    };
    return all;
}

}  // namespace sorvano::models
