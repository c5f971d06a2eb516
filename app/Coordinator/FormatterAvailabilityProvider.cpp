/*
 * Answers whether a formatter model's engine chain can run without blocking the caller. The first
 * question for a model starts a probe and returns nothing. The probe builds the chain on a serial
 * worker queue, stores the answer on the main thread, and announces it through
 * formatterAvailabilityChanged. Later questions return the stored answer, and probing_ allows only
 * one probe per model in flight.
 */
#include "Coordinator/FormatterAvailabilityProvider.hpp"

#include <algorithm>

#include "PostProcessing/FormatterEngines.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "PostProcessing/RuleBasedFormatterEngine.hpp"
#include "Shared/Logger.hpp"
#include "Shared/SerialQueue.hpp"
#include "Support/QtMainThreadExecutor.hpp"

namespace sorvano {
namespace {

/// The engines of a chain in the order it tries them.
void collectEngines(const AIFormatterEngine& engine, std::vector<const AIFormatterEngine*>& into) {
    // Fallback engines are flattened depth first, primary before secondary. For example,
    // Fallback(Fallback(A, B), C) gives A, B, C.
    if (const auto* fallback = dynamic_cast<const FallbackFormatterEngine*>(&engine)) {
        collectEngines(fallback->primary(), into);
        collectEngines(fallback->secondary(), into);
        return;
    }
    into.push_back(&engine);
}

}  // namespace

FormatterAvailabilityProvider::FormatterAvailabilityProvider(EnvironmentMap environment,
                                                             std::vector<FormatterModelInfo> catalogue,
                                                             ChainBuilder buildChain, QObject* parent)
    : FormatterAvailabilityProviding(parent),
      environment_(std::move(environment)),
      catalogue_(std::move(catalogue)),
      buildChain_(buildChain ? std::move(buildChain) : ChainBuilder([](const std::string& hubModelId,
                                                                       const EnvironmentMap& environment) {
          return buildFormatterEngine(hubModelId, environment);
      })),
      worker_(std::make_unique<SerialQueue>("sorvano.formatter-availability")) {}

FormatterAvailabilityProvider::~FormatterAvailabilityProvider() = default;

std::optional<FormatterAvailability> FormatterAvailabilityProvider::formatterAvailability(const std::string& modelId) {
    if (auto found = answers_.find(modelId); found != answers_.end()) return found->second;
    probe(modelId);
    return std::nullopt;
}

FormatterAvailability FormatterAvailabilityProvider::modelEngineAvailability(const AIFormatterEngine& chain) {
    std::vector<const AIFormatterEngine*> engines;
    collectEngines(chain, engines);
    // Rule-based engines are removed, so a chain made only of them reports no local model engine.
    std::erase_if(engines, [](const AIFormatterEngine* engine) {
        return dynamic_cast<const RuleBasedFormatterEngine*>(engine) != nullptr;
    });
    if (engines.empty()) return {false, "no local model engine"};
    if (std::any_of(engines.begin(), engines.end(), [](const auto* engine) { return engine->isAvailable(); }))
        return {true, ""};
    // The first slot is the in-process engine, which this build never has; the last one tried says
    // what the user can change.
    const AIFormatterEngine& last = *engines.back();
    // When the last engine gives no reason, its name followed by " unavailable" is used.
    return {false, last.availabilityReason().value_or(last.name() + " unavailable")};
}

void FormatterAvailabilityProvider::probe(const std::string& modelId) {
    // The insert fails when the model is already being probed, so a repeated question while a
    // probe is running starts no second one.
    if (!probing_.insert(modelId).second) return;
    const auto entry = std::find_if(catalogue_.begin(), catalogue_.end(),
                                    [&](const FormatterModelInfo& model) { return model.id == modelId; });
    std::optional<std::string> hubModelId;
    if (entry != catalogue_.end()) hubModelId = entry->huggingFaceModelId;

    QPointer<FormatterAvailabilityProvider> self(this);
    worker_->async([self, modelId, hubModelId, buildChain = buildChain_, environment = environment_] {
        // An id missing from the catalogue keeps this answer, because no chain is built for it.
        FormatterAvailability answer{false, "unknown formatter model " + modelId};
        if (hubModelId) {
            try {
                // A chain that throws while building or checking becomes an unavailable answer
                // carrying the exception's message.
                answer = modelEngineAvailability(*buildChain(*hubModelId, environment));
            } catch (const std::exception& error) {
                answer = {false, error.what()};
            }
        }
        Log::info("LLM", "Formatter engine for " + modelId + ": " +
                             (answer.isAvailable ? std::string("available") : "unavailable (" + answer.reason + ")"));
        QtMainThreadExecutor::shared().post([self, modelId, answer] {
            // When the provider was destroyed meanwhile, the answer is dropped.
            if (!self) return;
            self->answers_[modelId] = answer;
            self->probing_.erase(modelId);
            emit self->formatterAvailabilityChanged(QString::fromStdString(modelId));
        });
    });
}

}  // namespace sorvano
