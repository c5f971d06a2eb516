#include "app/Shell/UserDefaultsStore.hpp"

namespace sorvano {

std::shared_ptr<UserDefaults> makeUserDefaultsStore(const EnvironmentMap&) {
    return std::make_shared<InMemoryUserDefaults>();
}

}  // namespace sorvano
