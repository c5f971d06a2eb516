#pragma once
// Starting values of the streaming switch and the correction auto-learn threshold: an environment
// variable that parses wins over the stored value, which wins over the built-in default. Stateless and
// callable from any thread; the settings manager seeds itself from these, and services that run without
// a settings manager ask them directly.

#include <cstdint>
#include <string>

#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

struct StreamingRuntimeSettings {
    StreamingRuntimeSettings() = delete;

    static inline const std::string environmentKey = "SORVANO_STREAMING_ENABLED";
    static inline const std::string defaultsKey = "sorvano.streaming.enabled";
    static constexpr bool defaultEnabled = true;

    /// The variable when it parses as a switch; else the stored Boolean reading when anything is
    /// stored under the key (whatever its type); else on.
    static bool resolveEnabled(const EnvironmentMap& environment, const UserDefaults& userDefaults);
    static void persistEnabled(bool enabled, UserDefaults& userDefaults);
};

struct CorrectionLearningRuntimeSettings {
    CorrectionLearningRuntimeSettings() = delete;

    static inline const std::string environmentKey = "SORVANO_CORRECTION_AUTO_LEARN_THRESHOLD";
    static inline const std::string defaultsKey = "sorvano.correctionAutoLearnThreshold";
    static constexpr int64_t defaultThreshold = 3;
    static constexpr int64_t minimumThreshold = 2;
    static constexpr int64_t maximumThreshold = 8;

    /// The variable when, trimmed, it is a whole decimal integer (optional sign); else the stored
    /// integer reading when anything is stored; else 3. Always clamped to 2...8.
    static int64_t resolveThreshold(const EnvironmentMap& environment, const UserDefaults& userDefaults);
    static int64_t clampThreshold(int64_t value);
    /// Stores the clamped value.
    static void persistThreshold(int64_t value, UserDefaults& userDefaults);
};

}  // namespace sorvano
