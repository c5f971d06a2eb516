#pragma once
// What every sorvano-diag verb shares: its command line and the event store it works on.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Observability/ObservabilityStore.hpp"

namespace sorvano::diag {

/// A command line that does not fit the verb: reported with the verb's usage, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DiagArguments {
public:
    /// "--name value" or "--name=value" for the verb's `valueOptions`, "--name" for its `flags`.
    DiagArguments(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions,
                  const std::set<std::string>& flags);

    std::optional<std::string> value(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback) const;
    /// A decimal integer option; a UsageError when present and not one.
    int64_t integer(const std::string& name, int64_t fallback) const;
    bool flag(const std::string& name) const { return flags_.count(name) > 0; }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

/// The options every verb takes besides its own.
inline const std::set<std::string> kCommonOptions = {"db"};

/// --db, else the application's own event store.
std::filesystem::path databasePath(const DiagArguments& arguments);
/// Opens the store (reading verbs with readOnly, which changes and creates nothing); on failure
/// explains why on standard error and gives nothing.
std::shared_ptr<ObservabilityStore> openStore(const DiagArguments& arguments,
                                              ObservabilityStore::Access access = ObservabilityStore::Access::readWrite);

/// The application version and build this tool was built with.
DeviceContext toolDeviceContext();

}  // namespace sorvano::diag
