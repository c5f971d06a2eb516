/*
 * Locates the event store, opens it at launch and trims it with fixed retention limits. A failure
 * to open yields nullptr after an error log. A retention failure only logs a warning. Neither
 * stops the launch.
 */
#include "Observability/ObservabilityDefaults.hpp"

#include "Observability/ObservabilityStore.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

std::filesystem::path observabilityStorePath(const EnvironmentMap& env) {
    return applicationDataDirectory(env) / kObservabilityDatabaseFileName;
}

std::shared_ptr<ObservabilityStore> openObservabilityStoreAtLaunch(const std::filesystem::path& path) {
    std::shared_ptr<ObservabilityStore> store;
    try {
        // Any exception from opening takes the in-memory path, not only a database error.
        store = std::make_shared<ObservabilityStore>(path);
    } catch (const std::exception& error) {
        Log::error("Observability", "Event store at " + path.string() + " is unavailable (" + error.what() +
                                        "); errors and spans are kept in memory only");
        return nullptr;
    }
    // Retention runs only on a store that opened.
    applyObservabilityRetention(*store);
    return store;
}

void applyObservabilityRetention(ObservabilityStore& store) {
    try {
        store.applyRetention(kObservabilityRetentionMaxAgeDays, kObservabilityRetentionMaxEvents);
    } catch (const std::exception& error) {
        Log::warning("Observability", std::string("Retention of the event store failed: ") + error.what());
    }
}

}  // namespace sorvano
