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
    /// skipped, and a profile whose id an earlier one has gets a new id. Never writes.
    AppProfileManager(UserDefaults& userDefaults, std::string key);
    AppProfileManager(const AppProfileManager&) = delete;
    AppProfileManager& operator=(const AppProfileManager&) = delete;

    /// Without built-ins: the custom profiles in stored order. With them: the custom profiles plus the
    /// built-ins that no custom profile overrides (by application id, ignoring case), sorted stably by
    /// name as the user's locale sorts words, ignoring case.
    std::vector<AppProfile> allProfiles(bool includeBuiltIn) const;
    /// The profile whose application id names the application, ignoring case: a custom profile before
    /// a built-in one, and within each the application's id (the desktop-entry id) before its window class.
    std::optional<AppProfile> profile(const std::optional<FrontmostAppInfo>& app) const;

    /// Kept in a settings file of limited size, the profiles may fill their share of it
    /// (kAppProfilesShare): a change that would grow them past that changes nothing, and the changes
    /// that can grow them return why (a sentence for the user); nothing when stored.
    ///
    /// Replaces the custom profile with the same id or application id, else appends; stored at once.
    std::optional<std::string> upsert(const AppProfile& profile);

    struct SaveResult {
        /// The profile as stored; absent when it was not.
        std::optional<AppProfile> saved;
        /// The custom profile that already has the application id, when the save was refused.
        std::optional<AppProfile> conflicting;
        /// Why the save was refused when the profiles have no room for it.
        std::optional<std::string> noRoom;
    };
    /// What the settings window stores, changing no other profile. With `editedId` the custom
    /// profile of that id is replaced in place; without it the profile is added (a built-in one's
    /// copy keeps the built-in id unless a custom profile already carries it, having been moved to
    /// another application: then it gets a new id and both stay). Refused, changing nothing, when
    /// another custom profile has the application id, ignoring case, unless the edit keeps the
    /// application id the edited profile had.
    SaveResult save(const AppProfile& profile, const std::optional<std::string>& editedId);
    /// Removes the custom profiles with that id (bringing an overridden built-in back); stored at once.
    void removeProfile(const std::string& id);
    /// The given profiles not marked built-in become the whole custom list; stored at once.
    std::optional<std::string> replaceProfiles(const std::vector<AppProfile>& profiles);

private:
    template <class Change>
    std::optional<std::string> change(Change&& change);
    void loadLocked();
    static const std::vector<AppProfile>& builtInProfiles();

    mutable StoredDocument document_;
    // Guarded by document_.lock().
    std::vector<AppProfile> profilesCache_;
};

}  // namespace sorvano
