#pragma once
// What this build is: its version, build number and the update feed it was configured with.

#include <string>

namespace sorvano {

struct AppVersion {
    static std::string version();
    static std::string buildNumber();
    /// Empty when the build has no update feed.
    static std::string updateFeedURL();
};

}  // namespace sorvano
