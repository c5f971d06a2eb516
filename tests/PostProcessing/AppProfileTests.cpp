/*
 * Tests for AppProfileManager and its JSON store inside UserDefaults, and for the JSON forms of
 * AppProfile, FrontmostAppInfo and DictationContext. Each test works on an InMemoryUserDefaults
 * under kKey. The stored helper parses the bytes under a key back into JSON to show what was
 * persisted, and a second manager opened on the same defaults shows what survives a reload. The
 * tests also cover the built-in profiles, matching by desktop-entry id or window class, conflicts
 * on save, tolerant loading with a backup of unreadable data, several managers writing to one key,
 * and the context snippet built for the formatter.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/DictationContext.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "Shared/Identifiers.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;

const std::string kKey = "sorvano.appProfiles";

// The id doubles as the application name; the info is not a terminal, has no process id, and
// leaves the window class at its default.
FrontmostAppInfo app(const std::string& id) { return FrontmostAppInfo{id, id, false, std::nullopt}; }

// Every call makes a new UUID, so two profiles for the same application differ by id; the name
// equals the application id, which is what names reports.
AppProfile customProfile(const std::string& bundleIdentifier, TextFormattingMode mode = TextFormattingMode::clean) {
    AppProfile profile;
    profile.id = makeUUID();
    profile.appBundleIdentifier = bundleIdentifier;
    profile.appName = bundleIdentifier;
    profile.formattingMode = mode;
    return profile;
}

// A missing key yields a null json, whose size() is 0.
json stored(const UserDefaults& defaults, const std::string& key = kKey) {
    auto bytes = defaults.dataValue(key);
    return bytes ? json::parse(bytes->begin(), bytes->end()) : json();
}

std::vector<std::string> names(const std::vector<AppProfile>& profiles) {
    std::vector<std::string> result;
    for (const auto& profile : profiles) result.push_back(profile.appName);
    return result;
}

// With no frontmost application, or an unknown one, no profile is found. The built-ins are never
// written to the store: allProfiles(false) is empty and the key stays absent, while
// allProfiles(true) lists them sorted by name.
TEST(AppProfileManager, BuiltInProfilesForTheLinuxApplications) {
    InMemoryUserDefaults defaults;
    AppProfileManager manager(defaults, kKey);
    EXPECT_FALSE(manager.profile(std::nullopt));
    EXPECT_FALSE(manager.profile(app("unknown.app")));

    struct Row {
        const char* bundleIdentifier;
        const char* id;
        const char* name;
        TextFormattingMode mode;
    };
    // Built-in ids are fixed, so later tests can edit or remove a built-in by its id.
    for (const Row& row : std::vector<Row>{
             {"thunderbird", "36A2AB37-51D4-44F3-A0D8-EE8698D3A10A", "Thunderbird", TextFormattingMode::email},
             {"slack", "ABDE0A24-DB5D-49E8-A9D2-F44F5576E868", "Slack", TextFormattingMode::clean},
             {"signal-desktop", "7F4414D6-EA86-4BAA-AE33-8791D4C8348E", "Signal", TextFormattingMode::clean},
             {"org.gnome.Terminal", "2335AEBD-FD9A-49BB-8303-CE4B20C4FB03", "Terminal", TextFormattingMode::clean},
             {"code", "A4BCB092-6A8F-4DC0-B4D9-16FC267E29C0", "VS Code", TextFormattingMode::code},
             {"firefox", "2DA473C3-0448-40ED-B6A0-E4A82C174C85", "Firefox", TextFormattingMode::clean},
             {"google-chrome", "573BD5B7-8EF6-4838-BDEB-A752AE0A168F", "Chrome", TextFormattingMode::clean},
             {"org.gnome.Notes", "7D631297-CE0B-4CA6-B853-F9A2466B8E32", "Notes", TextFormattingMode::clean},
         }) {
        auto profile = manager.profile(app(row.bundleIdentifier));
        ASSERT_TRUE(profile) << row.bundleIdentifier;
        EXPECT_EQ(profile->id, row.id);
        EXPECT_EQ(profile->appName, row.name);
        EXPECT_EQ(profile->formattingMode, row.mode);
        EXPECT_TRUE(profile->isBuiltIn);
        EXPECT_TRUE(profile->autoInsert);
        EXPECT_FALSE(profile->customPrompt);
        EXPECT_TRUE(profile->vocabularyOverrides.entries.empty());
    }
    auto mail = *manager.profile(app("thunderbird"));
    EXPECT_EQ(mail.tone, AppProfileTone::formal);
    EXPECT_EQ(mail.capitalizationStyle, AppProfileCapitalizationStyle::sentenceCase);
    EXPECT_EQ(mail.punctuationStyle, AppProfilePunctuationStyle::formal);
    EXPECT_EQ(mail.contextVocabulary, (std::vector<std::string>{"follow-up", "regards", "subject", "thread"}));
    EXPECT_TRUE(manager.profile(app("slack"))->prefersMarkdown);

    EXPECT_EQ(names(manager.allProfiles(true)), (std::vector<std::string>{"Chrome", "Firefox", "Notes", "Signal", "Slack",
                                                                          "Terminal", "Thunderbird", "VS Code"}));
    EXPECT_TRUE(manager.allProfiles(false).empty());
    EXPECT_FALSE(defaults.contains(kKey));
}

// Upsert stores a profile as custom even when the caller marks it built-in, and a custom profile
// for an application hides that application's built-in, both in lookup and in the full list.
TEST(AppProfileManager, CustomProfilesOverrideBuiltInsAndUpsertKeepsOnePerApplication) {
    InMemoryUserDefaults defaults;
    AppProfileManager manager(defaults, kKey);
    AppProfile mail = customProfile("thunderbird");
    mail.appName = "My Mail";
    mail.isBuiltIn = true;
    manager.upsert(mail);
    auto found = manager.profile(app("thunderbird"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->formattingMode, TextFormattingMode::clean);
    EXPECT_FALSE(found->isBuiltIn);
    auto all = names(manager.allProfiles(true));
    EXPECT_EQ(std::count(all.begin(), all.end(), "My Mail"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Thunderbird"), 0);
    ASSERT_EQ(stored(defaults).size(), 1u);
    EXPECT_EQ(stored(defaults)[0]["isBuiltIn"], false);

    // A new id for an application that already has a custom profile replaces that profile.
    AppProfile again = customProfile("thunderbird", TextFormattingMode::bullets);
    manager.upsert(again);
    ASSERT_EQ(manager.allProfiles(false).size(), 1u);
    EXPECT_EQ(manager.allProfiles(false)[0].id, again.id);

    // Custom profiles keep their stored order without built-ins; equal names keep custom first.
    AppProfile zed = customProfile("zed");
    zed.appName = "Zed";
    AppProfile chrome = customProfile("chromium");
    chrome.appName = "chrome";
    manager.upsert(zed);
    manager.upsert(chrome);
    EXPECT_EQ(names(manager.allProfiles(false)), (std::vector<std::string>{"thunderbird", "Zed", "chrome"}));
    auto sorted = manager.allProfiles(true);
    EXPECT_EQ(sorted[0].appName, "chrome");
    EXPECT_EQ(sorted[1].appName, "Chrome");
    EXPECT_EQ(sorted.back().appName, "Zed");

    // Removing the custom copy brings the built-in back; an unknown id still rewrites the store.
    manager.removeProfile(again.id);
    EXPECT_TRUE(manager.profile(app("thunderbird"))->isBuiltIn);
    manager.removeProfile("36A2AB37-51D4-44F3-A0D8-EE8698D3A10A");
    EXPECT_EQ(stored(defaults).size(), 2u);

    // A profile upserted with an empty id is given a UUID, and a freshly opened manager reads that
    // id back.
    AppProfile noId = customProfile("y");
    noId.id = "";
    manager.upsert(noId);
    EXPECT_TRUE(isUUID(AppProfileManager(defaults, kKey).profile(app("y"))->id));

    // replaceProfiles drops entries marked built-in and keeps the others in the given order.
    AppProfile builtInMarked = customProfile("x");
    builtInMarked.isBuiltIn = true;
    manager.replaceProfiles({customProfile("a"), builtInMarked, customProfile("b")});
    EXPECT_EQ(names(manager.allProfiles(false)), (std::vector<std::string>{"a", "b"}));

    AppProfileManager reopened(defaults, kKey);
    EXPECT_EQ(reopened.allProfiles(false), manager.allProfiles(false));
}

// Sets the window class so matching by class can be tested apart from the id.
FrontmostAppInfo running(const std::string& id, const std::string& windowClass) {
    FrontmostAppInfo info = app(id);
    info.windowClass = windowClass;
    return info;
}

// Matching ignores letter case on both the id and the window class. A user profile found by class
// wins over a built-in found by id, and an empty class matches nothing.
TEST(AppProfileManager, ProfilesMatchTheDesktopEntryIdOrTheWindowClassIgnoringCase) {
    InMemoryUserDefaults defaults;
    AppProfileManager manager(defaults, kKey);
    // "xterm" as a user types it; xterm's window is named "debian-xterm" by Debian's desktop entry.
    manager.upsert(customProfile("xterm"));
    manager.upsert(customProfile("org.kde.Kate"));
    manager.upsert(customProfile("Navigator"));  // Firefox's window instance, no class: never matched
    struct Row {
        const char* label;
        FrontmostAppInfo app;
        const char* profile;  // the matched profile's application id; empty: none
    };
    const Row rows[] = {
        {"window class, another case", running("debian-xterm", "XTerm"), "xterm"},
        {"desktop-entry id, another case", running("org.kde.kate", "kate"), "org.kde.Kate"},
        {"a built-in by its id in another case", running("Thunderbird", ""), "thunderbird"},
        {"a built-in by the window class", running("firefox-esr", "firefox"), "firefox"},
        {"the user's profile by class before a built-in by id", running("firefox", "XTerm"), "xterm"},
        {"neither", running("org.example.App", "App"), ""},
        {"an empty class names nothing", running("org.example.App", ""), ""},
    };
    for (const auto& row : rows) {
        // Labels each row's failures, because the loop shares one set of assertions.
        SCOPED_TRACE(row.label);
        const auto found = manager.profile(row.app);
        EXPECT_EQ(found ? found->appBundleIdentifier : "", row.profile);
    }
    // A user profile hides the built-in profile of the same application in any letter case.
    manager.upsert(customProfile("Slack"));
    auto all = names(manager.allProfiles(true));
    EXPECT_EQ(std::count(all.begin(), all.end(), "Slack"), 1);
}

// save returns either the saved profile or the profile it conflicts with. A built-in copy moved to
// another application keeps the built-in id, and the original application's built-in then
// reappears. Saving the built-in row again with no edited id gets a fresh id, since the first id
// is now used by the moved copy.
TEST(AppProfileManager, SavingChangesNoOtherProfile) {
    const std::string firefoxId = "2DA473C3-0448-40ED-B6A0-E4A82C174C85";
    InMemoryUserDefaults defaults;
    AppProfileManager manager(defaults, kKey);
    const auto firefox = *manager.profile(app("firefox"));

    // The built-in Firefox profile moved to LibreWolf keeps the built-in id; Firefox's row comes back.
    AppProfile moved = firefox;
    moved.appBundleIdentifier = "librewolf";
    moved.appName = "LibreWolf";
    auto result = manager.save(moved, std::nullopt);
    ASSERT_TRUE(result.saved);
    EXPECT_EQ(result.saved->id, firefoxId);
    EXPECT_TRUE(manager.profile(app("firefox"))->isBuiltIn);

    // Editing that Firefox row again makes a second profile; LibreWolf's stays.
    AppProfile again = firefox;
    again.formattingMode = TextFormattingMode::raw;
    result = manager.save(again, std::nullopt);
    ASSERT_TRUE(result.saved);
    EXPECT_NE(result.saved->id, firefoxId);
    EXPECT_EQ(manager.profile(app("librewolf"))->appName, "LibreWolf");
    EXPECT_EQ(manager.profile(app("firefox"))->formattingMode, TextFormattingMode::raw);

    struct Row {
        const char* label;
        AppProfile profile;
        std::optional<std::string> editedId;
        const char* conflictingName;  // empty: saved
    };
    AppProfile newForFirefox = customProfile("FIREFOX");
    AppProfile libreWolfOntoFirefox = *manager.profile(app("librewolf"));
    libreWolfOntoFirefox.appBundleIdentifier = "firefox";
    AppProfile libreWolfRenamed = *manager.profile(app("librewolf"));
    libreWolfRenamed.appName = "Libre Wolf";
    AppProfile libreWolfInCapitals = *manager.profile(app("librewolf"));
    libreWolfInCapitals.appBundleIdentifier = "LibreWolf";
    // A conflict leaves the stored profiles unchanged. The "FIREFOX" profile conflicts with the
    // custom one found by case-insensitive matching. The edited id here is that of the moved copy,
    // so renaming it or changing only its letter case is no conflict.
    const Row rows[] = {
        {"a new profile for an application that has one", newForFirefox, std::nullopt, "Firefox"},
        {"an edit onto another profile's application", libreWolfOntoFirefox, firefoxId, "Firefox"},
        {"an edit that keeps its application", libreWolfRenamed, firefoxId, ""},
        {"an edit that changes only the letter case", libreWolfInCapitals, firefoxId, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto before = manager.allProfiles(false);
        const auto saved = manager.save(row.profile, row.editedId);
        if (*row.conflictingName) {
            ASSERT_TRUE(saved.conflicting.has_value());
            EXPECT_EQ(saved.conflicting->appName, row.conflictingName);
            EXPECT_EQ(manager.allProfiles(false), before);
        } else {
            ASSERT_TRUE(saved.saved.has_value());
            EXPECT_EQ(manager.allProfiles(false).size(), before.size());
        }
        // After every row, a reloaded manager must see exactly what this manager holds.
        EXPECT_EQ(AppProfileManager(defaults, kKey).allProfiles(false), manager.allProfiles(false));
    }
}

// When two stored profiles share an id, the first keeps it at load and the second is given a new
// one, so removing by the shared id removes only the first.
TEST(AppProfileStore, ProfilesSharingAnIdAreToldApartAtLoad) {
    InMemoryUserDefaults defaults;
    const std::string shared = "5C1B7A44-0D8E-4F57-9A55-2E6B1C9D0F11";
    AppProfile kate = customProfile("org.kde.kate");
    AppProfile gedit = customProfile("org.gnome.gedit");
    kate.id = gedit.id = shared;
    // As an older build could leave them: a moved built-in copy and its successor under one id.
    defaults.set(kKey, toBytes(json::array({json(kate), json(gedit)}).dump()));
    AppProfileManager manager(defaults, kKey);
    auto profiles = manager.allProfiles(false);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].id, shared);
    EXPECT_NE(profiles[1].id, shared);
    manager.removeProfile(shared);
    profiles = AppProfileManager(defaults, kKey).allProfiles(false);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].appBundleIdentifier, "org.gnome.gedit");
}

// A fully set profile writes 13 keys, with vocabulary overrides written as a corrections map from
// term to replacement, and reads back equal. An unset customPrompt is left out rather than written
// as null.
TEST(AppProfileJson, WritingAndTolerantReading) {
    AppProfile profile = customProfile("code", TextFormattingMode::custom);
    profile.customPrompt = "Summarise";
    profile.vocabularyOverrides = CustomVocabularySnapshot({PersonalDictionaryEntry{
        makeUUID(), "k8s", "Kubernetes", PersonalDictionaryCategory::names, true, PersonalDictionaryMatchType::wholeWord}});
    profile.tone = AppProfileTone::technical;
    profile.capitalizationStyle = AppProfileCapitalizationStyle::titleCase;
    profile.punctuationStyle = AppProfilePunctuationStyle::minimal;
    profile.prefersMarkdown = true;
    profile.contextVocabulary = {"TODO"};
    json written = profile;
    EXPECT_EQ(written.size(), 13u);
    EXPECT_EQ(written["capitalizationStyle"], "titleCase");
    EXPECT_EQ(written["vocabularyOverrides"]["corrections"], (json{{"k8s", "Kubernetes"}}));
    EXPECT_EQ(written.get<AppProfile>(), profile);

    profile.customPrompt.reset();
    EXPECT_FALSE(json(profile).contains("customPrompt"));

    // Only the application id and name are required; null counts as missing.
    AppProfile minimal = json{{"appBundleIdentifier", "x"}, {"appName", "X"}, {"tone", nullptr}}.get<AppProfile>();
    EXPECT_TRUE(isUUID(minimal.id));
    EXPECT_EQ(minimal.formattingMode, TextFormattingMode::raw);
    EXPECT_TRUE(minimal.autoInsert);
    EXPECT_EQ(minimal.tone, AppProfileTone::adaptive);
    EXPECT_EQ(minimal.capitalizationStyle, AppProfileCapitalizationStyle::preserve);
    EXPECT_EQ(minimal.punctuationStyle, AppProfilePunctuationStyle::standard);
    EXPECT_FALSE(minimal.prefersMarkdown);
    EXPECT_TRUE(minimal.contextVocabulary.empty());
    EXPECT_TRUE(minimal.vocabularyOverrides.entries.empty());
    json sameKeys = {{"appBundleIdentifier", "x"}, {"appName", "X"}};
    EXPECT_NE(minimal.id, sameKeys.get<AppProfile>().id);

    // Each variant breaks one field: a null required name, an enum name in the wrong case, an
    // unknown tone, a string where a bool belongs, a non-UUID id, a non-string vocabulary item,
    // and entries that are not an array. Each must throw JsonReadError rather than fall back to a
    // default.
    json base = {{"appBundleIdentifier", "x"}, {"appName", "X"}};
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"appName", nullptr},
                                                                              {"formattingMode", "Clean"},
                                                                              {"tone", "loud"},
                                                                              {"autoInsert", "yes"},
                                                                              {"id", "not-a-uuid"},
                                                                              {"contextVocabulary", {1}},
                                                                              {"vocabularyOverrides", {{"entries", 3}}}}) {
        json broken = base;
        broken[key] = value;
        EXPECT_THROW(broken.get<AppProfile>(), JsonReadError) << key;
    }
}

// A readable entry is kept, with isBuiltIn forced to false. The entry with an unknown mode and the
// bare number are skipped. The original bytes are copied to the ".backup" key only at the first
// rewrite, never at load.
TEST(AppProfileStore, AnUnreadableProfileIsSkippedAndTheOriginalKeptBeforeTheFirstRewrite) {
    InMemoryUserDefaults defaults;
    json good = {{"appBundleIdentifier", "a"}, {"appName", "A"}, {"isBuiltIn", true}};
    json bad = {{"appBundleIdentifier", "b"}, {"appName", "B"}, {"formattingMode", "shouting"}};
    Bytes original = toBytes(json::array({good, bad, 42}).dump());
    defaults.set(kKey, original);

    AppProfileManager manager(defaults, kKey);
    auto profiles = manager.allProfiles(false);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].appName, "A");
    EXPECT_FALSE(profiles[0].isBuiltIn);
    EXPECT_FALSE(defaults.contains(kKey + ".backup"));

    manager.upsert(customProfile("c"));
    EXPECT_EQ(defaults.dataValue(kKey + ".backup"), original);
    EXPECT_EQ(stored(defaults).size(), 2u);

    // Malformed JSON and a JSON object in place of an array both load as empty, and their bytes
    // are backed up when the store is first written.
    for (const Bytes& garbage : {toBytes("{]"), toBytes("{\"a\":1}")}) {
        InMemoryUserDefaults other;
        other.set(kKey, garbage);
        AppProfileManager fresh(other, kKey);
        EXPECT_TRUE(fresh.allProfiles(false).empty());
        fresh.upsert(customProfile("d"));
        EXPECT_EQ(other.dataValue(kKey + ".backup"), garbage);
    }
}

// sharedStore returns one instance per defaults and key. The separate second manager must see the
// other's writes before its own, or an upsert would overwrite them: three upserts give three
// entries, and 4 threads × 10 upserts bring the total to 43.
TEST(AppProfileStore, SharedPerKeyAndSecondManagersDoNotOverwriteUnseenChanges) {
    InMemoryUserDefaults defaults;
    auto shared = sharedStore<AppProfileManager>(defaults, kKey);
    EXPECT_EQ(shared, sharedStore<AppProfileManager>(defaults, kKey));
    AppProfileManager second(defaults, kKey);
    shared->upsert(customProfile("one"));
    second.upsert(customProfile("two"));
    shared->upsert(customProfile("three"));
    EXPECT_EQ(stored(defaults).size(), 3u);
    EXPECT_EQ(names(shared->allProfiles(false)), (std::vector<std::string>{"one", "two", "three"}));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Even-numbered threads write through the shared manager and odd ones through the second,
        // with lookups interleaved between writes.
        threads.emplace_back([&, t] {
            AppProfileManager& target = t % 2 == 0 ? *shared : second;
            for (int i = 0; i < 10; ++i) {
                target.upsert(customProfile("app" + std::to_string(t) + "_" + std::to_string(i)));
                target.profile(app("slack"));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored(defaults).size(), 43u);
}

// The process id is written only when set, and null reads back as none. isTerminal is required. A
// value of 2^40 is rejected as out of range.
TEST(FrontmostAppInfoJson, ProcessIdentifierIsOptional) {
    FrontmostAppInfo info{"org.gnome.Terminal", "Terminal", true, std::nullopt};
    json written = info;
    EXPECT_FALSE(written.contains("processIdentifier"));
    EXPECT_EQ(written.get<FrontmostAppInfo>(), info);
    info.processIdentifier = 4242;
    EXPECT_EQ(json(info)["processIdentifier"], 4242);
    EXPECT_EQ(json(info).get<FrontmostAppInfo>(), info);
    EXPECT_EQ((json{{"bundleIdentifier", "a"}, {"appName", "A"}, {"isTerminal", false}, {"processIdentifier", nullptr}})
                  .get<FrontmostAppInfo>()
                  .processIdentifier,
              std::nullopt);
    json withoutTerminalFlag = {{"bundleIdentifier", "a"}, {"appName", "A"}};
    EXPECT_THROW(withoutTerminalFlag.get<FrontmostAppInfo>(), JsonReadError);
    json hugePid = {{"bundleIdentifier", "a"}, {"appName", "A"}, {"isTerminal", false}, {"processIdentifier", 1LL << 40}};
    EXPECT_THROW(hugePid.get<FrontmostAppInfo>(), JsonReadError);
    // The window class is written when known and may be missing when read.
    EXPECT_FALSE(written.contains("windowClass"));
    info.windowClass = "XTerm";
    EXPECT_EQ(json(info)["windowClass"], "XTerm");
    EXPECT_EQ(json(info).get<FrontmostAppInfo>(), info);
    // So is a program's being named by its executable alone.
    EXPECT_FALSE(json(info).contains("namedByExecutable"));
    info.namedByExecutable = true;
    EXPECT_EQ(json(info)["namedByExecutable"], true);
    EXPECT_EQ(json(info).get<FrontmostAppInfo>(), info);
}

// The "App: " line always appears, even with an empty name. The window title is trimmed. The field
// value, 2103 characters long, keeps its last 2000 (1997 f's plus "END"). Recipients are joined
// with ", " as given, duplicates included. Only the first four history messages are listed, and
// the code line names its language in parentheses.
TEST(DictationContextSnippet, LabelledLinesOnlyForValuesPresent) {
    DictationContext minimal;
    minimal.appName = "Firefox";
    EXPECT_EQ(minimal.formatterContextSnippet(), "App: Firefox");
    EXPECT_EQ(DictationContext().formatterContextSnippet(), "App: ");

    DictationContext full;
    full.appName = "Thunderbird";
    full.bundleIdentifier = "thunderbird";
    full.isTerminal = true;
    full.cursorPosition = 12;
    full.windowTitle = "  Inbox \n";
    full.fieldValue = std::string(2100, 'f') + "END";
    full.selectedText = "sel";
    full.clipboardText = "clip";
    full.emailRecipients = {"b@example.org", " a@example.org", "b@example.org"};
    full.emailSubject = "Plans";
    full.threadContext = "earlier";
    full.conversationHistory = {"m1", " m2 ", "m3", "m4", "m5", "m6"};
    full.programmingLanguage = "Swift";
    full.codeContext = "let x = 1";
    full.terminalRecentOutput = "$ ls";
    std::string expectedField = std::string(1997, 'f') + "END";
    // The first four messages, untrimmed; recipients as given; no bundle id, terminal flag or cursor.
    EXPECT_EQ(full.formatterContextSnippet(),
              "App: Thunderbird\nWindow: Inbox\nField text: " + expectedField +
                  "\nSelected text: sel\nClipboard: clip\nEmail To: b@example.org,  a@example.org, b@example.org"
                  "\nEmail Subject: Plans\nReply thread context: earlier\nConversation history:\n- m1\n-  m2 \n- "
                  "m3\n- m4\nCode context (Swift): let x = 1\nTerminal recent output: $ ls");

    // A blank language is treated like a missing one, giving the plain "Code context:" label.
    full.programmingLanguage = " \t";
    EXPECT_NE(full.formatterContextSnippet().find("\nCode context: let x = 1\n"), std::string::npos);
    full.programmingLanguage.reset();
    EXPECT_NE(full.formatterContextSnippet().find("\nCode context: let x = 1\n"), std::string::npos);

    // Thread context keeps its last 500 characters: the final pair of code points counts as one
    // character, so 499 y's plus that pair fill the 500.
    DictationContext emoji;
    emoji.appName = "Signal";
    emoji.threadContext = std::string("x") + std::string(500, 'y') + "\U0001F44D\U0001F3FD";
    EXPECT_EQ(emoji.formatterContextSnippet(),
              "App: Signal\nReply thread context: " + std::string(499, 'y') + "\U0001F44D\U0001F3FD");
}

// Values that are empty or only whitespace produce no line at all; with blank code context, a set
// language adds nothing either.
TEST(DictationContextSnippet, BlankValuesGiveNoLineAndLimitsCountCharacters) {
    DictationContext blank;
    blank.appName = "Kate";
    blank.windowTitle = " \n\t";
    blank.fieldValue = "";
    blank.emailSubject = "   ";
    blank.codeContext = "  ";
    blank.programmingLanguage = "Go";
    EXPECT_EQ(blank.formatterContextSnippet(), "App: Kate");

    struct Case {
        size_t length;
        size_t kept;
    };
    // Terminal output keeps its last 1200 characters: at 1200 the text is unchanged, while at 1201
    // the leading "A" is dropped.
    for (Case c : {Case{1200, 1200}, Case{1201, 1200}}) {
        DictationContext terminal;
        terminal.appName = "xterm";
        terminal.terminalRecentOutput = "A" + std::string(c.length - 1, 'b');
        std::string expected = c.kept == c.length ? *terminal.terminalRecentOutput : std::string(c.kept, 'b');
        EXPECT_EQ(terminal.formatterContextSnippet(), "App: xterm\nTerminal recent output: " + expected) << c.length;
    }

    // Each history message keeps its last 260 characters: 257 a's plus "END".
    DictationContext messages;
    messages.appName = "Element";
    messages.conversationHistory = {std::string(300, 'a') + "END"};
    EXPECT_EQ(messages.formatterContextSnippet(),
              "App: Element\nConversation history:\n- " + std::string(257, 'a') + "END");
}

// Unset optionals are left out of the JSON, and a null field reads back as unset. A string cursor
// position or numeric recipients throw JsonReadError.
TEST(DictationContextJson, RoundTripsAndRejectsWrongTypes) {
    DictationContext context;
    context.appName = "Kate";
    context.bundleIdentifier = "org.kde.kate";
    context.windowTitle = "server.go";
    context.cursorPosition = 4;
    context.conversationHistory = {"one"};
    nlohmann::json json = context;
    EXPECT_FALSE(json.contains("fieldValue"));
    EXPECT_EQ(json.get<DictationContext>(), context);
    EXPECT_EQ(nlohmann::json::parse(R"({"fieldValue": null})").get<DictationContext>(), DictationContext());
    EXPECT_THROW(nlohmann::json::parse(R"({"cursorPosition": "4"})").get<DictationContext>(), JsonReadError);
    EXPECT_THROW(nlohmann::json::parse(R"({"emailRecipients": [1]})").get<DictationContext>(), JsonReadError);
}

}  // namespace
}  // namespace sorvano
