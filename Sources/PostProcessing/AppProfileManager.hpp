#pragma once
// The user's application profiles, kept as one JSON array under a user-defaults key
// ("sorvano.appProfiles" in the application), and eight built-in profiles that are never stored.
//
// Share one manager per key: see StoredDocument.hpp for the contract (sharedStore<AppProfileManager>).
// All operations may be called from any thread.

#include <optional>
#include <string>
#include <vector>

#include "PostProcessing/AppProfile.hpp"
#include "PostProcessing/FrontmostAppInfo.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

class AppProfileManager final {
public:
    static constexpr const char* defaultKey = "sorvano.appProfiles";

    /// Reads the stored profiles once, each marked not built-in; profiles that cannot be read are
    /// skipped. Never writes.
    AppProfileManager(UserDefaults& userDefaults, std::string key);
    AppProfileManager(const AppProfileManager&) = delete;
    AppProfileManager& operator=(const AppProfileManager&) = delete;

    /// Without built-ins: the custom profiles in stored order. With them: the custom profiles plus the
    /// built-ins that no custom profile overrides, sorted stably by name as the user's locale sorts
    /// words, ignoring case.
    std::vector<AppProfile> allProfiles(bool includeBuiltIn) const;
    /// The custom profile for the application's id, else the built-in one; compared exactly.
    std::optional<AppProfile> profile(const std::optional<FrontmostAppInfo>& app) const;

    /// Replaces the custom profile with the same id or application id, else appends; stored at once.
    void upsert(const AppProfile& profile);
    /// Removes the custom profiles with that id (bringing an overridden built-in back); stored at once.
    void removeProfile(const std::string& id);
    /// The given profiles not marked built-in become the whole custom list; stored at once.
    void replaceProfiles(const std::vector<AppProfile>& profiles);

private:
    template <class Change>
    void change(Change&& change);
    void loadLocked();
    void persistLocked();
    static const std::vector<AppProfile>& builtInProfiles();
    static const AppProfile* builtInProfile(const std::string& bundleIdentifier);

    mutable StoredDocument document_;
    // Guarded by document_.lock().
    std::vector<AppProfile> profilesCache_;
};

}  // namespace sorvano
