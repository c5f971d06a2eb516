/*
 * Returns the version, build number and update-feed URL that the build's compile-time macros fix.
 */
#include "app/Shell/AppVersion.hpp"

namespace sorvano {

std::string AppVersion::version() { return SORVANO_APP_VERSION; }
std::string AppVersion::buildNumber() { return SORVANO_APP_BUILD_NUMBER; }
std::string AppVersion::updateFeedURL() { return SORVANO_APP_UPDATE_FEED_URL; }

}  // namespace sorvano
