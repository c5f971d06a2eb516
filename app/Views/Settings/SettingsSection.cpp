/*
 * Keeps one table row for each settings section, holding its raw value, label and icon symbol.
 * Lookups index the table by the enum's underlying value, so the rows must stay in enum
 * declaration order. Parsing scans the raw values for an exact, case-sensitive match.
 */
#include "Views/Settings/SettingsSection.hpp"

namespace sorvano {
namespace {

struct SectionRow {
    SettingsSection section;
    std::string_view raw;
    std::string_view label;
    std::string_view icon;
};

// row() indexes this table by the enum value, so each entry's position must equal its section's
// value; appProfiles, for example, sits at index 4.
constexpr std::array<SectionRow, 7> kRows{{
    {SettingsSection::general, "general", "General", "gear"},
    {SettingsSection::model, "model", "Model", "cpu"},
    {SettingsSection::hotkey, "hotkey", "Hotkey", "keyboard"},
    {SettingsSection::formatting, "formatting", "Formatting", "textformat"},
    {SettingsSection::appProfiles, "appProfiles", "App Profiles", "app.badge.checkmark"},
    {SettingsSection::advanced, "advanced", "Advanced", "slider.horizontal.3"},
    {SettingsSection::diagnostics, "diagnostics", "Diagnostics", "stethoscope"},
}};

const SectionRow& row(SettingsSection section) { return kRows[static_cast<size_t>(section)]; }

}  // namespace

const std::array<SettingsSection, 7>& allSettingsSections() {
    // The sidebar builds its rows from this array and the view maps list row numbers back through
    // it, so this order is the sidebar's order.
    static const std::array<SettingsSection, 7> sections{
        SettingsSection::general,     SettingsSection::model,    SettingsSection::hotkey,
        SettingsSection::formatting,  SettingsSection::appProfiles, SettingsSection::advanced,
        SettingsSection::diagnostics,
    };
    return sections;
}

std::string_view rawValue(SettingsSection section) { return row(section).raw; }
std::string_view label(SettingsSection section) { return row(section).label; }
std::string_view icon(SettingsSection section) { return row(section).icon; }

// The scan is linear over the seven rows. Unknown or differently cased text gives nullopt.
std::optional<SettingsSection> settingsSectionFromRawValue(std::string_view raw) {
    for (const auto& entry : kRows)
        if (entry.raw == raw) return entry.section;
    return std::nullopt;
}

}  // namespace sorvano
