/*
 * Gives the three app profile style enums their stored and display names through fixed tables, and
 * converts AppProfile to and from JSON. Writing emits every field and adds customPrompt only when
 * one is set. Reading requires appBundleIdentifier and appName and fills every other missing field
 * with a default. It reports an unknown formatting mode, a malformed contextVocabulary list or a
 * bad vocabularyOverrides document as an error.
 */
#include "PostProcessing/AppProfile.hpp"

#include "PostProcessing/EnumNames.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "Shared/Identifiers.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;

// Each row gives an enumerator, the raw name stored in JSON, and the name shown to users.
constexpr EnumNames<AppProfileTone, 4> kTones{{{
    {AppProfileTone::adaptive, "adaptive", "Adaptive"},
    {AppProfileTone::formal, "formal", "Formal"},
    {AppProfileTone::casual, "casual", "Casual"},
    {AppProfileTone::technical, "technical", "Technical"},
}}};

constexpr EnumNames<AppProfileCapitalizationStyle, 4> kCapitalizationStyles{{{
    {AppProfileCapitalizationStyle::preserve, "preserve", "Preserve"},
    {AppProfileCapitalizationStyle::sentenceCase, "sentenceCase", "Sentence Case"},
    {AppProfileCapitalizationStyle::titleCase, "titleCase", "Title Case"},
    {AppProfileCapitalizationStyle::lowercase, "lowercase", "Lowercase"},
}}};

constexpr EnumNames<AppProfilePunctuationStyle, 4> kPunctuationStyles{{{
    {AppProfilePunctuationStyle::standard, "standard", "Standard"},
    {AppProfilePunctuationStyle::minimal, "minimal", "Minimal"},
    {AppProfilePunctuationStyle::formal, "formal", "Formal"},
    {AppProfilePunctuationStyle::technical, "technical", "Technical"},
}}};

// A missing key gives nullopt, so the caller's default applies; a name that matches no mode, such
// as "shout", goes to throwNotOneOf instead of falling back to the default.
std::optional<TextFormattingMode> optionalMode(const json& object, const char* key) {
    auto raw = optionalString(object, key);
    if (!raw) return std::nullopt;
    auto mode = textFormattingModeFromRawValue(*raw);
    if (!mode) throwNotOneOf(key, *raw);
    return mode;
}

// A missing key reads as an empty list; a value that is not a list, or any item that is not text
// (3 in ["a", 3]), throws JsonReadError naming the key.
std::vector<std::string> optionalTextList(const json& object, const char* key) {
    const json* member = jsonMember(object, key);
    if (!member) return {};
    if (!member->is_array()) throw JsonReadError(std::string("\"") + key + "\" is not a list");
    std::vector<std::string> texts;
    for (const auto& item : *member) {
        if (!item.is_string()) throw JsonReadError(std::string("\"") + key + "\" holds a value that is not a text");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

}  // namespace

std::string_view rawValue(AppProfileTone tone) { return kTones.raw(tone); }
std::string_view displayName(AppProfileTone tone) { return kTones.display(tone); }
std::optional<AppProfileTone> appProfileToneFromRawValue(std::string_view raw) { return kTones.fromRaw(raw); }
// Built once on the first call and returned by reference, so the reference stays valid for the
// rest of the program.
const std::array<AppProfileTone, 4>& allAppProfileTones() {
    static const auto all = kTones.all();
    return all;
}

std::string_view rawValue(AppProfileCapitalizationStyle style) { return kCapitalizationStyles.raw(style); }
std::string_view displayName(AppProfileCapitalizationStyle style) { return kCapitalizationStyles.display(style); }
std::optional<AppProfileCapitalizationStyle> appProfileCapitalizationStyleFromRawValue(std::string_view raw) {
    return kCapitalizationStyles.fromRaw(raw);
}
const std::array<AppProfileCapitalizationStyle, 4>& allAppProfileCapitalizationStyles() {
    static const auto all = kCapitalizationStyles.all();
    return all;
}

std::string_view rawValue(AppProfilePunctuationStyle style) { return kPunctuationStyles.raw(style); }
std::string_view displayName(AppProfilePunctuationStyle style) { return kPunctuationStyles.display(style); }
std::optional<AppProfilePunctuationStyle> appProfilePunctuationStyleFromRawValue(std::string_view raw) {
    return kPunctuationStyles.fromRaw(raw);
}
const std::array<AppProfilePunctuationStyle, 4>& allAppProfilePunctuationStyles() {
    static const auto all = kPunctuationStyles.all();
    return all;
}

// Enums are written by raw name, so the stored form does not depend on the order of the
// enumerators.
void to_json(json& out, const AppProfile& profile) {
    out = json{{"id", profile.id},
               {"appBundleIdentifier", profile.appBundleIdentifier},
               {"appName", profile.appName},
               {"formattingMode", rawValue(profile.formattingMode)},
               {"autoInsert", profile.autoInsert},
               {"vocabularyOverrides", profile.vocabularyOverrides},
               {"tone", rawValue(profile.tone)},
               {"capitalizationStyle", rawValue(profile.capitalizationStyle)},
               {"punctuationStyle", rawValue(profile.punctuationStyle)},
               {"prefersMarkdown", profile.prefersMarkdown},
               {"contextVocabulary", profile.contextVocabulary},
               {"isBuiltIn", profile.isBuiltIn}};
    // Omitted entirely when absent, which from_json reads back as no custom prompt.
    if (profile.customPrompt) out["customPrompt"] = *profile.customPrompt;
}

void from_json(const json& object, AppProfile& profile) {
    // Fields are read into a fresh profile and moved into place only at the end, so an error
    // thrown part way leaves the target profile as it was.
    AppProfile read;
    // A missing id gets a fresh UUID, so reading the same id-less JSON twice gives two different
    // ids.
    read.id = optionalUUID(object, "id").value_or(makeUUID());
    read.appBundleIdentifier = requiredString(object, "appBundleIdentifier");
    read.appName = requiredString(object, "appName");
    // Missing fields take defaults: raw mode, auto-insert on, adaptive tone, preserved
    // capitalization, standard punctuation, no markdown, not built in.
    read.formattingMode = optionalMode(object, "formattingMode").value_or(TextFormattingMode::raw);
    read.autoInsert = optionalBool(object, "autoInsert").value_or(true);
    read.customPrompt = optionalString(object, "customPrompt");
    // Absent overrides keep the default snapshot; an error from the dictionary reader is rewrapped
    // as a JsonReadError prefixed with the key, so callers handle a single error type.
    if (const json* overrides = jsonMember(object, "vocabularyOverrides")) {
        try {
            read.vocabularyOverrides = overrides->get<CustomVocabularySnapshot>();
        } catch (const PersonalDictionaryDocumentError& error) {
            throw JsonReadError(std::string("\"vocabularyOverrides\": ") + error.what());
        }
    }
    read.tone = optionalEnum(object, "tone", kTones).value_or(AppProfileTone::adaptive);
    read.capitalizationStyle = optionalEnum(object, "capitalizationStyle", kCapitalizationStyles)
                                   .value_or(AppProfileCapitalizationStyle::preserve);
    read.punctuationStyle =
        optionalEnum(object, "punctuationStyle", kPunctuationStyles).value_or(AppProfilePunctuationStyle::standard);
    read.prefersMarkdown = optionalBool(object, "prefersMarkdown").value_or(false);
    read.contextVocabulary = optionalTextList(object, "contextVocabulary");
    read.isBuiltIn = optionalBool(object, "isBuiltIn").value_or(false);
    profile = std::move(read);
}

}  // namespace sorvano
