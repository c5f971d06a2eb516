#pragma once
// What every verb of sorvano-models shares: its options and a model manager over them.

#include <memory>
#include <string>

#include "Models/ModelManager.hpp"
#include "ToolOptions.hpp"

namespace sorvano::models {

struct ModelsCommand {
    ToolOptions options;
    ImmediateExecutor executor;

    /// A manager over --models-dir, --hub and --catalogue (the built-in catalogue and the user's
    /// models folder when they are absent).
    std::unique_ptr<ModelManager> manager();
    /// The places the resolver searches; --models-dir replaces the models folder.
    ModelSearchPlaces searchPlaces() const;
    /// The positional argument after the verb, or `fallback`.
    std::string modelId(const std::string& fallback = {}) const;
};

struct Verb {
    const char* name;
    const char* usage;
    const char* summary;
    size_t maxPositionals;
    int (*run)(ModelsCommand& command);
};

const std::vector<Verb>& verbs();

int listVerb(ModelsCommand& command);
int installedVerb(ModelsCommand& command);
int resolveVerb(ModelsCommand& command);
int downloadVerb(ModelsCommand& command);
int deleteVerb(ModelsCommand& command);
int repairVerb(ModelsCommand& command);

}  // namespace sorvano::models
