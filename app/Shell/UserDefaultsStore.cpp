/*
 * Creates the application's user-defaults store: a QSettingsUserDefaults at the default file path
 * chosen from the environment.
 */
#include "app/Shell/UserDefaultsStore.hpp"

#include "Settings/QSettingsUserDefaults.hpp"

namespace sorvano {

std::shared_ptr<UserDefaults> makeUserDefaultsStore(const EnvironmentMap& environment) {
    return std::make_shared<QSettingsUserDefaults>(QSettingsUserDefaults::defaultFilePath(environment));
}

}  // namespace sorvano
