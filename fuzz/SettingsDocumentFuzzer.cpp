// Imported settings documents: an import applies what it can, and the settings it leaves export as a
// document that imports whole (nothing refused) and without a change.

#include "FuzzSupport.hpp"
#include "app/Settings/SettingsManager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    SettingsManager settings(defaults, EnvironmentMap{});
    settings.importSettings(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string exported = settings.exportSettings();
    const auto report = settings.importSettings(exported);
    if (!report.isDocument) fuzz::broken("the exported settings do not import");
    if (!report.refused.empty() || !report.unknown.empty()) fuzz::broken("the import refuses part of an export");
    if (settings.exportSettings() != exported) fuzz::broken("importing the exported settings changed them");
    return 0;
}
