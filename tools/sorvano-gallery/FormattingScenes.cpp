// The Formatting page (one formatter model in use, the other downloading, a dictionary of four
// entries) and the dictionary entry sheet.

#include "Gallery.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/Settings/DictionaryEntryEditSheet.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"

namespace sorvano::gallery {
namespace {

PersonalDictionaryEntry entry(const char* original, const char* replacement, PersonalDictionaryCategory category,
                              PersonalDictionaryMatchType match = PersonalDictionaryMatchType::wholeWord,
                              bool enabled = true) {
    static int next = 0;
    PersonalDictionaryEntry made;
    made.id = "00000000-0000-4000-8000-00000000000" + std::to_string(++next % 10);
    made.original = original;
    made.replacement = replacement;
    made.category = category;
    made.matchType = match;
    made.isEnabled = enabled;
    return made;
}

std::unique_ptr<QWidget> buildFormatting(SceneContext& context) {
    auto& services = settingsServices(context);
    services.settings.setSelectedFormatterModelId(std::string("qwen3-0.6b-4bit"));
    services.settings.setAiFormattingEnabled(true);
    services.settings.setSelectedFormattingMode(TextFormattingMode::clean);
    services.models.setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    services.models.setFormatterDownloadProgress({{"qwen3-1.7b-4bit", 0.42}});
    using Category = PersonalDictionaryCategory;
    services.vocabulary->upsertEntry(entry("sorvano", "Sorvano", Category::names));
    services.vocabulary->upsertEntry(entry("kubernetes", "Kubernetes", Category::technicalTerms));
    services.vocabulary->upsertEntry(entry("post gress", "PostgreSQL", Category::technicalTerms));
    services.vocabulary->upsertEntry(
        entry("teh", "the", Category::custom, PersonalDictionaryMatchType::substring, false));
    auto availability = std::make_shared<StillFormatterAvailability>(
        FormatterAvailability{false, "python3 cannot import the mlx_lm package"});
    context.keepAlive.push_back(availability);
    auto page = std::make_unique<FormattingSettingsTab>(services.settings, services.models, services.vocabulary,
                                                        availability.get(), services.fileChooser);
    page->resize(kSettingsPageWidth, 1240);
    return page;
}

std::unique_ptr<QWidget> buildDictionarySheet(SceneContext&) {
    auto sheet = std::make_unique<DictionaryEntryEditSheet>(
        entry("kubernetes", "Kubernetes", PersonalDictionaryCategory::technicalTerms),
        [](const PersonalDictionaryEntry&) { return std::optional<QString>(); }, [] {});
    sheet->adjustSize();
    return sheet;
}

}  // namespace

GALLERY_SCENE("settings-formatting", buildFormatting, settleLayouts);
GALLERY_SCENE("dictionary-sheet", buildDictionarySheet, settleLayouts);

}  // namespace sorvano::gallery
