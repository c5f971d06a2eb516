/*
 * Keeps the user's application profiles in a cached vector guarded by the stored document's lock,
 * and answers lookups by merging that cache with a fixed list of built-in profiles that exist only
 * in code. Every mutation goes through change(), which reloads when the store was rewritten
 * elsewhere, edits a copy, gives duplicate ids new ones, checks the serialized size and only then
 * commits to the cache and the store. Reading keeps each entry it can read and reports the rest as
 * problems to the document.
 */
#include "PostProcessing/AppProfileManager.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "PostProcessing/JsonReading.hpp"
#include "PostProcessing/TextMatching.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Identifiers.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
using Tone = AppProfileTone;
using Caps = AppProfileCapitalizationStyle;
using Punctuation = AppProfilePunctuationStyle;

// Fields not passed in keep their defaults: autoInsert stays true, and there is no custom prompt
// and there are no vocabulary overrides.
AppProfile builtIn(const char* id, const char* bundleIdentifier, const char* name, TextFormattingMode mode, Tone tone,
                   Caps caps, Punctuation punctuation, bool markdown, std::vector<std::string> vocabulary) {
    AppProfile profile;
    profile.id = id;
    profile.appBundleIdentifier = bundleIdentifier;
    profile.appName = name;
    profile.formattingMode = mode;
    profile.tone = tone;
    profile.capitalizationStyle = caps;
    profile.punctuationStyle = punctuation;
    profile.prefersMarkdown = markdown;
    profile.contextVocabulary = std::move(vocabulary);
    profile.isBuiltIn = true;
    return profile;
}

// The readable profiles, plus one sentence for each entry, or for the whole document, that could
// not be read.
struct ProfileReading {
    std::vector<AppProfile> profiles;
    std::vector<std::string> problems;
};

// A document that fails to parse or is not an array yields no profiles and one problem; otherwise
// each element is read on its own, so a wrong-typed field in element 3 drops only that entry and
// adds "profile 3: …".
ProfileReading readProfiles(const Bytes& bytes) {
    ProfileReading reading;
    json document;
    try {
        document = parseJsonDocument(bytes);
    } catch (const JsonReadError& error) {
        reading.problems.push_back(error.what());
        return reading;
    }
    if (!document.is_array()) {
        reading.problems.push_back("the stored profiles are not a list");
        return reading;
    }
    for (size_t i = 0; i < document.size(); ++i) {
        try {
            AppProfile profile = document[i].get<AppProfile>();
            // Whatever the stored flag says, every stored profile is custom.
            profile.isBuiltIn = false;
            reading.profiles.push_back(std::move(profile));
        } catch (const JsonReadError& error) {
            reading.problems.push_back("profile " + std::to_string(i) + ": " + error.what());
        }
    }
    return reading;
}

// An empty application id matches nothing, not even another empty one, so a profile without an
// application never overrides or catches anything.
bool sameApplication(const std::string& a, const std::string& b) { return !a.empty() && equalsIgnoringCase(a, b); }

/// Rows, edits and deletions act on one profile by its id: an id that is already taken is kept by
/// the first profile only.
void giveTakenIdsNewOnes(std::vector<AppProfile>& profiles) {
    // Ids are compared lowercased: the ids "A", "a", "B" become "A", a new UUID, "B". The new UUID
    // is recorded as well, so a later profile cannot keep it.
    std::set<std::string> ids;
    for (auto& profile : profiles) {
        if (!ids.insert(asciiLowercase(profile.id)).second) {
            profile.id = makeUUID();
            ids.insert(asciiLowercase(profile.id));
        }
    }
}

}  // namespace

// Built once on first call and returned by reference for the life of the process; the fixed ids
// let a user's saved copy carry the same id.
const std::vector<AppProfile>& AppProfileManager::builtInProfiles() {
    using enum TextFormattingMode;
    static const std::vector<AppProfile> profiles = {
        builtIn("36A2AB37-51D4-44F3-A0D8-EE8698D3A10A", "thunderbird", "Thunderbird", email, Tone::formal,
                Caps::sentenceCase, Punctuation::formal, false, {"follow-up", "regards", "subject", "thread"}),
        builtIn("ABDE0A24-DB5D-49E8-A9D2-F44F5576E868", "slack", "Slack", clean, Tone::casual, Caps::preserve,
                Punctuation::minimal, true, {"standup", "blocker", "thread", "FYI"}),
        builtIn("7F4414D6-EA86-4BAA-AE33-8791D4C8348E", "signal-desktop", "Signal", clean, Tone::casual,
                Caps::preserve, Punctuation::minimal, false, {"on my way", "ETA", "thanks"}),
        builtIn("2335AEBD-FD9A-49BB-8303-CE4B20C4FB03", "org.gnome.Terminal", "Terminal", clean, Tone::technical,
                Caps::preserve, Punctuation::technical, false, {"stdout", "stderr", "shell", "command"}),
        builtIn("A4BCB092-6A8F-4DC0-B4D9-16FC267E29C0", "code", "VS Code", code, Tone::technical, Caps::preserve,
                Punctuation::technical, true, {"refactor", "function", "class", "TODO"}),
        builtIn("2DA473C3-0448-40ED-B6A0-E4A82C174C85", "firefox", "Firefox", clean, Tone::adaptive,
                Caps::sentenceCase, Punctuation::standard, false, {"article", "research", "summary"}),
        builtIn("573BD5B7-8EF6-4838-BDEB-A752AE0A168F", "google-chrome", "Chrome", clean, Tone::adaptive,
                Caps::sentenceCase, Punctuation::standard, false, {"tab", "search", "page"}),
        builtIn("7D631297-CE0B-4CA6-B853-F9A2466B8E32", "org.gnome.Notes", "Notes", clean, Tone::adaptive,
                Caps::sentenceCase, Punctuation::standard, true, {"checklist", "meeting notes", "action items"}),
    };
    return profiles;
}

AppProfileManager::AppProfileManager(UserDefaults& userDefaults, std::string key)
    : document_(userDefaults, std::move(key), kAppProfilesShare) {
    // loadLocked fills profilesCache_, which is guarded by this lock.
    std::lock_guard guard(document_.lock());
    loadLocked();
}

// Expects the lock to be held. With nothing stored the cache stays empty; unreadable entries are
// reported under "Profiles" and the readable ones are kept.
void AppProfileManager::loadLocked() {
    profilesCache_.clear();
    auto bytes = document_.read();
    if (!bytes) return;
    ProfileReading reading = readProfiles(*bytes);
    if (!reading.problems.empty()) document_.markSeenBytesIncomplete("Profiles", reading.problems);
    profilesCache_ = std::move(reading.profiles);
    giveTakenIdsNewOnes(profilesCache_);
}

template <class Change>
std::optional<std::string> AppProfileManager::change(Change&& change) {
    // Held from reading to storing, so that concurrent changes reach the store in the order they
    // reached the cache and none is lost.
    std::lock_guard guard(document_.lock());
    // Another manager over this key may have rewritten it: start from what is stored now.
    if (document_.changedSinceSeen()) loadLocked();
    // The change works on a copy, so a callback that returns false, or a change refused for lack
    // of room, leaves the cache as it was.
    std::vector<AppProfile> profiles = profilesCache_;
    if (!change(profiles)) return std::nullopt;
    giveTakenIdsNewOnes(profiles);
    std::optional<Bytes> bytes;
    try {
        // If serialization throws, bytes stays empty: the size check is skipped, the cache is
        // still updated, but nothing is written.
        bytes = serializeJsonDocument(json(profiles));
    } catch (const JsonReadError&) {
        // The change stays in memory; there is no one to tell.
    }
    // Dropping profiles to make room would lose the user's own settings: the change is refused instead.
    if (bytes) {
        // A reason here returns before the commit, so neither the cache nor the store changes.
        if (auto noRoom = document_.whyTooLarge(*bytes, "The application profiles are full: they may fill"))
            return noRoom;
    }
    profilesCache_ = std::move(profiles);
    if (bytes) document_.write(*bytes);
    return std::nullopt;
}

std::vector<AppProfile> AppProfileManager::allProfiles(bool includeBuiltIn) const {
    std::vector<AppProfile> profiles;
    {
        std::lock_guard guard(document_.lock());
        profiles = profilesCache_;
    }
    if (!includeBuiltIn) return profiles;
    // Only the user's profiles decide whether a built-in is overridden; built-ins appended earlier
    // in this loop are not counted.
    const size_t custom = profiles.size();
    for (const auto& builtIn : builtInProfiles()) {
        const bool overridden = std::any_of(profiles.begin(), profiles.begin() + std::ptrdiff_t(custom), [&](const AppProfile& p) {
            return sameApplication(p.appBundleIdentifier, builtIn.appBundleIdentifier);
        });
        if (!overridden) profiles.push_back(builtIn);
    }
    // Being stable, the sort leaves a custom profile ahead of a built-in one with the same name,
    // and keeps custom profiles in stored order among equal names.
    std::stable_sort(profiles.begin(), profiles.end(), [](const AppProfile& a, const AppProfile& b) {
        return localizedCaseInsensitiveCompare(a.appName, b.appName) < 0;
    });
    return profiles;
}

std::optional<AppProfile> AppProfileManager::profile(const std::optional<FrontmostAppInfo>& app) const {
    if (!app) return std::nullopt;
    std::vector<AppProfile> custom;
    {
        std::lock_guard guard(document_.lock());
        custom = profilesCache_;
    }
    // Users name an application by its desktop-entry id or by the window class they see; the
    // desktop-entry id is the more precise of the two. The user's own profiles come first.
    for (const std::vector<AppProfile>* list : {&std::as_const(custom), &builtInProfiles()}) {
        // The lists are the outer loop, so a custom profile that matches only the window class
        // still beats a built-in that matches the desktop-entry id.
        for (const std::string* name : {&app->bundleIdentifier, &app->windowClass}) {
            for (const auto& profile : *list) {
                if (sameApplication(profile.appBundleIdentifier, *name)) return profile;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> AppProfileManager::upsert(const AppProfile& profile) {
    AppProfile custom = profile;
    // The id goes through canonicalIdentifier before it is stored or compared.
    custom.id = canonicalIdentifier(profile.id);
    custom.isBuiltIn = false;
    return change([&](std::vector<AppProfile>& profiles) {
        auto it = std::find_if(profiles.begin(), profiles.end(), [&](const AppProfile& p) {
            // Unlike save and the lookups, this match compares the id and the application id
            // exactly, with case.
            return p.id == custom.id || p.appBundleIdentifier == custom.appBundleIdentifier;
        });
        if (it == profiles.end()) {
            profiles.push_back(std::move(custom));
        } else {
            *it = std::move(custom);
        }
        return true;
    });
}

AppProfileManager::SaveResult AppProfileManager::save(const AppProfile& profile,
                                                      const std::optional<std::string>& editedId) {
    AppProfile custom = profile;
    // A given editedId wins over the profile's own id, so the settings window's record of which
    // profile was opened decides what is replaced.
    custom.id = canonicalIdentifier(editedId.value_or(profile.id));
    custom.isBuiltIn = false;
    SaveResult result;
    result.noRoom = change([&](std::vector<AppProfile>& profiles) {
        const auto withId = [&](const std::string& id) {
            return std::find_if(profiles.begin(), profiles.end(), [&](const AppProfile& p) { return equalsIgnoringCase(p.id, id); });
        };
        // Without editedId nothing is edited in place, even when a custom profile already carries
        // the same id.
        auto edited = editedId ? withId(custom.id) : profiles.end();
        // Keeping the edited profile's own application id skips the conflict search; changing it,
        // or adding, requires that no other custom profile has that application id.
        const bool keepsApplication =
            edited != profiles.end() && sameApplication(edited->appBundleIdentifier, custom.appBundleIdentifier);
        if (!keepsApplication) {
            for (const auto& other : profiles) {
                if (edited != profiles.end() && &other == &*edited) continue;
                if (sameApplication(other.appBundleIdentifier, custom.appBundleIdentifier)) {
                    result.conflicting = other;
                    return false;
                }
            }
        }
        if (edited != profiles.end()) {
            *edited = custom;
        } else {
            // Adding a built-in's copy while a custom profile that moved to another application
            // still carries that built-in id: the copy gets a new UUID and both are kept.
            if (withId(custom.id) != profiles.end()) custom.id = makeUUID();
            profiles.push_back(custom);
        }
        result.saved = custom;
        return true;
    });
    // saved was filled inside the callback before the size check, so it is cleared when nothing
    // was stored.
    if (result.noRoom) result.saved.reset();
    return result;
}

void AppProfileManager::removeProfile(const std::string& id) {
    change([&](std::vector<AppProfile>& profiles) {
        // Every profile with that id, ignoring case, goes; the callback returns true even when
        // none matched, so the list is still written.
        std::erase_if(profiles, [&](const AppProfile& p) { return equalsIgnoringCase(p.id, id); });
        return true;
    });
}

std::optional<std::string> AppProfileManager::replaceProfiles(const std::vector<AppProfile>& profiles) {
    std::vector<AppProfile> custom;
    for (const auto& profile : profiles) {
        // Built-in profiles are dropped here so that they never reach the store.
        if (profile.isBuiltIn) continue;
        custom.push_back(profile);
        custom.back().id = canonicalIdentifier(profile.id);
    }
    return change([&](std::vector<AppProfile>& cached) {
        cached = std::move(custom);
        return true;
    });
}

}  // namespace sorvano
