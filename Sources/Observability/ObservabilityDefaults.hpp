#pragma once
// Where the event store lives and the limits the application applies to it at launch and at exit.

#include <filesystem>
#include <memory>

#include "Shared/Environment.hpp"

namespace sorvano {

class ObservabilityStore;

inline constexpr const char* kObservabilityDatabaseFileName = "observability.sqlite3";
/// Rows older than this many days go when retention runs.
inline constexpr int kObservabilityRetentionMaxAgeDays = 30;
/// At most this many rows stay when retention runs.
inline constexpr int kObservabilityRetentionMaxEvents = 10000;
/// Breadcrumbs kept in memory by the observability service.
inline constexpr int kBreadcrumbTrailCapacity = 100;

/// observability.sqlite3 in the application's data folder ($XDG_DATA_HOME/Sorvano or ~/.local/share/Sorvano).
std::filesystem::path observabilityStorePath(const EnvironmentMap& env = processEnvironment());

/// Applies the retention limits above; a failure is logged and otherwise ignored (at launch and at exit).
void applyObservabilityRetention(ObservabilityStore& store);

/// What the application does at launch: opens the store at `path` and applies the retention limits.
/// A store that cannot be opened gives nothing and a log line saying why (the application then keeps
/// errors and spans in memory); a failing retention is logged and otherwise ignored.
std::shared_ptr<ObservabilityStore> openObservabilityStoreAtLaunch(const std::filesystem::path& path);

}  // namespace sorvano
