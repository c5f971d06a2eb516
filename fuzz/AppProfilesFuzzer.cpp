// Stored application profiles: whatever the stored document holds, the profiles read from it are
// found again by their application id (a profile for the same id in other letters may answer), and
// storing them gives a document that reads back the same.

#include "FuzzSupport.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/TextMatching.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    InMemoryUserDefaults defaults;
    defaults.set(AppProfileManager::defaultKey, Bytes(data, data + size));
    std::vector<AppProfile> custom;
    {
        AppProfileManager manager(defaults, AppProfileManager::defaultKey);
        custom = manager.allProfiles(false);
        for (const AppProfile& profile : manager.allProfiles(true)) {
            // An empty application id names no application.
            if (profile.appBundleIdentifier.empty()) continue;
            auto found = manager.profile(FrontmostAppInfo{profile.appBundleIdentifier, profile.appName});
            if (!found || !equalsIgnoringCase(found->appBundleIdentifier, profile.appBundleIdentifier)) {
                fuzz::broken("a listed profile is not found by its application id");
            }
        }
        manager.replaceProfiles(custom);
    }
    AppProfileManager reread(defaults, AppProfileManager::defaultKey);
    if (reread.allProfiles(false) != custom) fuzz::broken("stored profiles read back differently");
    return 0;
}
