/*
 * Parses a sorvano-diag verb's options into a map of values and a set of flags, read back through
 * typed accessors. It also opens the event store named by --db, or the application's own store by
 * default. A failed open becomes a message on standard error and a null store, which callers turn
 * into exit status 1.
 */
#include "DiagCommand.hpp"

#include <iostream>

#include "Observability/ObservabilityDefaults.hpp"
#include "Shared/Environment.hpp"

namespace sorvano::diag {

// Every argument must start with "--", so positional arguments are rejected. The name is split at
// the first '=': "--limit=5" gives limit with the value 5. A repeated option keeps its last value.
// A separate value is taken as it stands, so "--out --db" sets out to "--db".
DiagArguments::DiagArguments(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions,
                             const std::set<std::string>& flags) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) != 0) throw UsageError("unexpected argument \"" + argument + "\"");
        std::string name = argument.substr(2);
        std::optional<std::string> inlineValue;
        if (auto equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        // A flag written with "=value" is not taken as a flag. Unless the name is also a value
        // option, it ends as an unknown option.
        if (flags.count(name) && !inlineValue) {
            flags_.insert(name);
        } else if (valueOptions.count(name) || kCommonOptions.count(name)) {
            // A value option that is the last argument and has no "=" has no value to take.
            if (!inlineValue && i + 1 >= arguments.size()) throw UsageError("--" + name + " needs a value");
            values_[name] = inlineValue ? *inlineValue : arguments[++i];
        } else {
            throw UsageError("unknown option --" + name);
        }
    }
}

std::optional<std::string> DiagArguments::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// The fallback applies only when the option is absent. An empty value given as "--tracker=" is
// returned as the empty string.
std::string DiagArguments::value(const std::string& name, const std::string& fallback) const {
    return value(name).value_or(fallback);
}

// An absent option gives the fallback. One that is present but not a whole number throws a
// UsageError naming the text.
int64_t DiagArguments::integer(const std::string& name, int64_t fallback) const {
    auto text = value(name);
    if (!text) return fallback;
    auto number = parseDecimalInteger(*text);
    if (!number) throw UsageError("--" + name + " takes a whole number, not \"" + *text + "\"");
    return *number;
}

std::filesystem::path databasePath(const DiagArguments& arguments) {
    if (auto path = arguments.value("db")) return *path;
    return observabilityStorePath();
}

// Construction failures are caught here and reported with the path, so callers only check for
// null.
std::shared_ptr<ObservabilityStore> openStore(const DiagArguments& arguments, ObservabilityStore::Access access) {
    auto path = databasePath(arguments);
    try {
        return std::make_shared<ObservabilityStore>(path, access);
    } catch (const std::exception& error) {
        std::cerr << "sorvano-diag: cannot open the event store at " << path.string() << ": " << error.what() << "\n";
        return nullptr;
    }
}

DeviceContext toolDeviceContext() { return DeviceContext::current(SORVANO_APP_VERSION, SORVANO_APP_BUILD); }

}  // namespace sorvano::diag
