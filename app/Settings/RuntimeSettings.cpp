/*
 * Each setting is resolved in the same order: the environment, then the stored value, then the
 * built-in default; persisting writes through the given UserDefaults.
 */
#include "app/Settings/RuntimeSettings.hpp"

#include <algorithm>

namespace sorvano {

bool StreamingRuntimeSettings::resolveEnabled(const EnvironmentMap& environment, const UserDefaults& userDefaults) {
    // A variable that is set but does not parse falls through to the stored value, not to the
    // default.
    if (auto value = environmentValue(environment, environmentKey))
        if (auto parsed = parseSwitch(*value)) return *parsed;
    // contains() decides the branch, so a stored value with no Boolean reading gives off, not the
    // built-in on.
    if (userDefaults.contains(defaultsKey)) return userDefaults.boolValue(defaultsKey).value_or(false);
    return defaultEnabled;
}

void StreamingRuntimeSettings::persistEnabled(bool enabled, UserDefaults& userDefaults) {
    userDefaults.set(defaultsKey, enabled);
}

int64_t CorrectionLearningRuntimeSettings::resolveThreshold(const EnvironmentMap& environment,
                                                            const UserDefaults& userDefaults) {
    if (auto value = environmentValue(environment, environmentKey))
        if (auto parsed = parseDecimalInteger(trimWhitespace(*value))) return clampThreshold(*parsed);
    // A stored value with no integer reading becomes 0 and is then clamped up to 2.
    if (userDefaults.contains(defaultsKey)) return clampThreshold(userDefaults.integerValue(defaultsKey).value_or(0));
    return defaultThreshold;
}

int64_t CorrectionLearningRuntimeSettings::clampThreshold(int64_t value) {
    // For example, 12 gives 8, 0 gives 2 and 5 stays 5.
    return std::clamp(value, minimumThreshold, maximumThreshold);
}

void CorrectionLearningRuntimeSettings::persistThreshold(int64_t value, UserDefaults& userDefaults) {
    // Clamping before storing keeps what is on disk within 2...8.
    userDefaults.set(defaultsKey, clampThreshold(value));
}

}  // namespace sorvano
