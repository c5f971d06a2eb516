#pragma once
// The user-defaults store the application runs on.

#include <memory>

#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

std::shared_ptr<UserDefaults> makeUserDefaultsStore(const EnvironmentMap& environment);

}  // namespace sorvano
