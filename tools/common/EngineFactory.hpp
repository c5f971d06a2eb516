#pragma once
// Recognition engines and voice-activity scorers chosen by name on the command line
// ("--engine test", "--vad energy"). Each name is one entry in a table in EngineFactory.cpp.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Shared/EngineInterfaces.hpp"
#include "ToolOptions.hpp"

namespace sorvano {

struct EngineSetup {
    std::shared_ptr<ASRTranscribing> engine;
    /// A provider of partial results that comes with the engine; absent when the pipeline builds its
    /// own streaming transcriber over a chunk-capable engine (or streaming is off).
    std::shared_ptr<StreamingProvider> streamingProvider;
};

/// Throws ToolUsageError for an unknown name, and whatever the engine throws while loading.
EngineSetup makeEngine(const std::string& name, const ToolOptions& options, const StreamingConfig& streaming);
std::unique_ptr<VADScoring> makeScorer(const std::string& name, const ToolOptions& options);

std::vector<std::string> engineNames();
std::vector<std::string> scorerNames();
/// Value options the engines and scorers read (e.g. a model folder); tools accept them all.
std::set<std::string> engineOptionNames();

constexpr const char* defaultEngineName = "test";
constexpr const char* defaultScorerName = "energy";

}  // namespace sorvano
