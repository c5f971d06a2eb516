#pragma once
// Whether the local model engine can run a formatter model, found out with the same engine chain the
// post-processor builds for that model. Building the chain looks for the interpreter and imports the
// model package in a child process, so it runs once per model id on a worker; the answer is kept for
// the life of the process and announced on the GUI thread.
//
//   FormatterAvailabilityProvider provider(processEnvironment());
//   provider.formatterAvailability("qwen3-0.6b-4bit");   // nullopt at first; a probe starts
//   // ... formatterAvailabilityChanged("qwen3-0.6b-4bit"), then the cached answer

#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Models/FormatterAvailability.hpp"
#include "Models/ModelCatalogue.hpp"
#include "PostProcessing/AIFormatterEngine.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

class SerialQueue;

class FormatterAvailabilityProvider final : public FormatterAvailabilityProviding {
    Q_OBJECT
public:
    /// Builds the engine chain for a hub model id (buildFormatterEngine by default). Runs on the worker.
    using ChainBuilder = std::function<std::shared_ptr<const AIFormatterEngine>(const std::string& hubModelId,
                                                                              const EnvironmentMap& environment)>;

    explicit FormatterAvailabilityProvider(EnvironmentMap environment,
                                           std::vector<FormatterModelInfo> catalogue = defaultFormatterModelRegistry(),
                                           ChainBuilder buildChain = {}, QObject* parent = nullptr);
    /// Waits for a probe that is running; answers it would have posted are dropped.
    ~FormatterAvailabilityProvider() override;

    /// GUI thread only.
    std::optional<FormatterAvailability> formatterAvailability(const std::string& modelId) override;

    /// What a chain says about its model engines, the rule-based fallback left out: available when one
    /// of them is; otherwise the reason of the last one the chain would have tried.
    static FormatterAvailability modelEngineAvailability(const AIFormatterEngine& chain);

private:
    void probe(const std::string& modelId);

    EnvironmentMap environment_;
    std::vector<FormatterModelInfo> catalogue_;
    ChainBuilder buildChain_;
    std::map<std::string, FormatterAvailability> answers_;
    std::set<std::string> probing_;
    std::unique_ptr<SerialQueue> worker_;
};

}  // namespace sorvano
