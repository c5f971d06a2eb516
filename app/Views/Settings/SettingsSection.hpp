#pragma once
// The seven sections of the settings window, in sidebar order, with their labels and icons.

#include <array>
#include <optional>
#include <string_view>

namespace sorvano {

enum class SettingsSection { general, model, hotkey, formatting, appProfiles, advanced, diagnostics };

/// Every section, in the order the sidebar lists them.
const std::array<SettingsSection, 7>& allSettingsSections();

/// The case name: "general", "appProfiles", ...
std::string_view rawValue(SettingsSection section);
/// Exactly one of the seven raw values, with case; anything else is no section.
std::optional<SettingsSection> settingsSectionFromRawValue(std::string_view raw);

/// "General", "Model", "Hotkey", "Formatting", "App Profiles", "Advanced", "Diagnostics".
std::string_view label(SettingsSection section);
/// The symbol of the section's sidebar icon ("gear", "cpu", ...), drawn through the theme's icon table.
std::string_view icon(SettingsSection section);

}  // namespace sorvano
