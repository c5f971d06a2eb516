#pragma once
// How text dictated into one application is treated: its formatting mode, whether to insert at all,
// a custom prompt, extra dictionary entries and style preferences for the AI formatter.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PostProcessing/PersonalDictionary.hpp"
#include "PostProcessing/TextFormattingMode.hpp"

namespace sorvano {

enum class AppProfileTone { adaptive, formal, casual, technical };
enum class AppProfileCapitalizationStyle { preserve, sentenceCase, titleCase, lowercase };
enum class AppProfilePunctuationStyle { standard, minimal, formal, technical };

std::string_view rawValue(AppProfileTone tone);
std::string_view displayName(AppProfileTone tone);
std::optional<AppProfileTone> appProfileToneFromRawValue(std::string_view raw);
const std::array<AppProfileTone, 4>& allAppProfileTones();

std::string_view rawValue(AppProfileCapitalizationStyle style);
std::string_view displayName(AppProfileCapitalizationStyle style);
std::optional<AppProfileCapitalizationStyle> appProfileCapitalizationStyleFromRawValue(std::string_view raw);
const std::array<AppProfileCapitalizationStyle, 4>& allAppProfileCapitalizationStyles();

std::string_view rawValue(AppProfilePunctuationStyle style);
std::string_view displayName(AppProfilePunctuationStyle style);
std::optional<AppProfilePunctuationStyle> appProfilePunctuationStyleFromRawValue(std::string_view raw);
const std::array<AppProfilePunctuationStyle, 4>& allAppProfilePunctuationStyles();

struct AppProfile {
    /// Upper-case UUID text; a built-in profile's fixed id lets a user's edited copy replace it.
    std::string id;
    /// The application it applies to: a desktop-entry id or a window class, compared ignoring case.
    std::string appBundleIdentifier;
    std::string appName;
    /// Used for this application instead of the selected mode.
    TextFormattingMode formattingMode = TextFormattingMode::raw;
    /// False: the post-processor tells the caller not to insert the text.
    bool autoInsert = true;
    /// The prompt of the custom mode.
    std::optional<std::string> customPrompt;
    /// Dictionary entries applied together with the user's dictionary in this application.
    CustomVocabularySnapshot vocabularyOverrides;
    // The preferences below reach only the AI formatter's context.
    AppProfileTone tone = AppProfileTone::adaptive;
    AppProfileCapitalizationStyle capitalizationStyle = AppProfileCapitalizationStyle::preserve;
    AppProfilePunctuationStyle punctuationStyle = AppProfilePunctuationStyle::standard;
    bool prefersMarkdown = false;
    std::vector<std::string> contextVocabulary;
    bool isBuiltIn = false;

    bool operator==(const AppProfile&) const = default;
};

/// Writes all thirteen keys ("customPrompt" only when present).
void to_json(nlohmann::json& json, const AppProfile& profile);
/// Only "appBundleIdentifier" and "appName" are required; any other key may be missing or null and
/// then takes its default ("id" a new random UUID). A value of the wrong type, or a mode or style
/// that is not one of the raw values, throws JsonReadError.
void from_json(const nlohmann::json& json, AppProfile& profile);

}  // namespace sorvano
