/*
 * Builds recognition engines and voice-activity scorers by name from two static tables of maker
 * functions. makeEngine and makeScorer search their table and call the matching maker with the
 * parsed options. An unknown name throws ToolUsageError, listing the known names taken from the
 * same table. A maker that needs files reads its folder from the options and throws a usage error
 * when the folder is absent. engineOptionNames lists those option names separately, so it must be
 * kept in step with what the makers read.
 */
#include "EngineFactory.hpp"

#include <functional>
#include <utility>

#include "ASR/ParakeetEngine.hpp"
#include "ASR/ParakeetModelFiles.hpp"
#include "DeterministicTestEngine.hpp"
#include "EnergyVADScorer.hpp"
#include "Shared/Files.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "SusurraEngine/SusurraStreamingProvider.hpp"
#include "VAD/OnnxVADScorer.hpp"

namespace sorvano {
namespace {

using EngineMaker = std::function<EngineSetup(const ToolOptions&, const StreamingConfig&)>;
using ScorerMaker = std::function<std::unique_ptr<VADScoring>(const ToolOptions&)>;

EngineSetup makeTestEngine(const ToolOptions&, const StreamingConfig&) {
    return EngineSetup{std::make_shared<DeterministicTestEngine>(), nullptr};
}

EngineSetup makeParakeetEngine(const ToolOptions& options, const StreamingConfig&) {
    auto folder = options.value("models");
    // A missing --models is reported as a usage error that names the option to add.
    if (!folder) throw ToolUsageError("--engine parakeet needs --models DIR");
    ParakeetModelFiles files = ParakeetModelFiles::locate(*folder);
    // Streaming runs through the pipeline's own transcriber over the engine's chunk interface.
    return EngineSetup{std::make_shared<ParakeetEngine>(files.encoderPath, files.decoderPath, files.vocabularyPath),
                       nullptr};
}

// A Whisper model from a folder holding its ggml file; with streaming on, the Susurra provider
// recognises the utterance so far every 800 ms.
EngineSetup makeSusurraEngine(const ToolOptions& options, const StreamingConfig& streaming) {
    auto folder = options.value("model-dir");
    if (!folder) throw ToolUsageError("--engine susurra needs --model-dir DIR");
    // The engine's name is the folder's last component: for "/models/base" it is "base". A path
    // ending in a slash has an empty last component.
    auto engine = std::make_shared<SusurraEngine>(std::filesystem::path(*folder).filename().string(), *folder);
    // The model is loaded here, so whatever loadModels throws reaches the caller of makeEngine.
    engine->loadModels();
    std::shared_ptr<StreamingProvider> provider;
    // With streaming off, the provider stays null and the setup carries only the engine.
    if (streaming.enabled) {
        provider = std::make_shared<SusurraStreamingProvider>(engine, 800, streaming.sampleRate,
                                                              "com.sorvano.susurra.streaming");
    }
    return EngineSetup{engine, provider};
}

std::unique_ptr<VADScoring> makeEnergyScorer(const ToolOptions&) { return std::make_unique<EnergyVADScorer>(); }

// The bundled Silero VAD v5 model beside the program.
std::unique_ptr<VADScoring> makeSileroScorer(const ToolOptions&) {
    return std::make_unique<OnnxVADScorer>((bundledResourceDirectory() / "silero_vad_v5.onnx").string());
}

// One line per engine; an engine that needs files reads its options (e.g. "models") from `options`.
const std::vector<std::pair<std::string, EngineMaker>>& engineTable() {
    // Built once, on first use. The table's order is also the order of the names in engineNames
    // and in the error message.
    static const std::vector<std::pair<std::string, EngineMaker>> table = {
        {"test", makeTestEngine},
        {"parakeet", makeParakeetEngine},
        {"susurra", makeSusurraEngine},
    };
    return table;
}

const std::vector<std::pair<std::string, ScorerMaker>>& scorerTable() {
    static const std::vector<std::pair<std::string, ScorerMaker>> table = {
        {"energy", makeEnergyScorer},
        {"silero", makeSileroScorer},
    };
    return table;
}

template <typename Table>
std::vector<std::string> namesOf(const Table& table) {
    std::vector<std::string> names;
    for (const auto& entry : table) names.push_back(entry.first);
    return names;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    // Puts ", " only between names: {"test", "parakeet"} gives "test, parakeet".
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

// Tools accept these as value options, and parse rejects any --name it was not given. So every
// option a maker reads must appear here.
std::set<std::string> engineOptionNames() { return {"models", "model-dir"}; }

std::vector<std::string> engineNames() { return namesOf(engineTable()); }
std::vector<std::string> scorerNames() { return namesOf(scorerTable()); }

EngineSetup makeEngine(const std::string& name, const ToolOptions& options, const StreamingConfig& streaming) {
    // The first entry with an equal name wins. The names shown are distinct, so at most one entry
    // matches.
    for (const auto& [entry, maker] : engineTable()) {
        if (entry == name) return maker(options, streaming);
    }
    throw ToolUsageError("unknown engine \"" + name + "\" (known: " + listed(engineNames()) + ")");
}

std::unique_ptr<VADScoring> makeScorer(const std::string& name, const ToolOptions& options) {
    for (const auto& [entry, maker] : scorerTable()) {
        if (entry == name) return maker(options);
    }
    throw ToolUsageError("unknown voice-activity scorer \"" + name + "\" (known: " + listed(scorerNames()) + ")");
}

}  // namespace sorvano
