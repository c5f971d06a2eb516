// The Formatting page (one formatter model in use, the other downloading, a dictionary of four
// entries; a failed download; post-processing off; an empty dictionary) and the dictionary entry
// sheet, as it opens and refusing an empty term.

#include "Gallery.hpp"
#include "SettingsSceneServices.hpp"
#include "Views/Settings/DictionaryEntryEditSheet.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"

namespace sorvano::gallery {
namespace {

// Builds a dictionary entry for a scene, defaulting to whole-word matching and enabled. The id's
// last digit comes from a counter shared by every call in the process, taken modulo 10, so the
// tenth call ends in 0 and the eleventh repeats the first id.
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

// Switches for the page's variants; the defaults, all true, give the full page with a dictionary,
// post-processing on and a download running.
struct Formatting {
    bool dictionary = true;
    bool postProcessing = true;
    bool downloading = true;
};

// Settings, installed models, download progress and dictionary entries are all set on the shared
// services before the tab is constructed from them.
std::unique_ptr<QWidget> buildFormatting(SceneContext& context, Formatting state = {}) {
    auto& services = settingsServices(context);
    services.settings.setPostProcessingEnabled(state.postProcessing);
    services.settings.setSelectedFormatterModelId(std::string("qwen3-0.6b-4bit"));
    services.settings.setAiFormattingEnabled(true);
    services.settings.setSelectedFormattingMode(TextFormattingMode::clean);
    services.models.setInstalledFormatterModelIds({"qwen3-0.6b-4bit"});
    // The larger formatter model is shown 42 percent through its download while the smaller one is
    // installed and selected.
    if (state.downloading) services.models.setFormatterDownloadProgress({{"qwen3-1.7b-4bit", 0.42}});
    using Category = PersonalDictionaryCategory;
    if (state.dictionary) {
        services.vocabulary->upsertEntry(entry("sorvano", "Sorvano", Category::names));
        services.vocabulary->upsertEntry(entry("kubernetes", "Kubernetes", Category::technicalTerms));
        services.vocabulary->upsertEntry(entry("post gress", "PostgreSQL", Category::technicalTerms));
        // The fourth entry is a disabled substring match, so the list shows both a disabled row
        // and a non-default match type.
        services.vocabulary->upsertEntry(
            entry("teh", "the", Category::custom, PersonalDictionaryMatchType::substring, false));
    }
    // Availability reports the formatter as unavailable, with a reason. The tab receives only a
    // raw pointer, so the context keeps the shared object alive.
    auto availability = std::make_shared<StillFormatterAvailability>(
        FormatterAvailability{false, "python3 cannot import the mlx_lm package"});
    context.keepAlive.push_back(availability);
    auto page = std::make_unique<FormattingSettingsTab>(services.settings, services.models, services.vocabulary,
                                                        availability.get(), services.fileChooser);
    page->resize(kSettingsPageWidth, 1240);
    return page;
}

// The sheet's first callback returns an empty optional for any entry and the second does nothing.
// Whatever the invalid scene shows comes from the sheet itself.
std::unique_ptr<QWidget> buildDictionarySheet(const PersonalDictionaryEntry& shown) {
    auto sheet = std::make_unique<DictionaryEntryEditSheet>(
        shown, [](const PersonalDictionaryEntry&) { return std::optional<QString>(); }, [] {});
    sheet->adjustSize();
    return sheet;
}

/// The larger formatter model's download ended in a failure, which its row then shows.
void failFormatterDownload(QWidget& page, SceneContext& context) {
    // Assumes the first object in keepAlive is the SettingsSceneServices that settingsServices
    // placed there; the static cast does not check this.
    auto& services = *std::static_pointer_cast<SettingsSceneServices>(context.keepAlive.front());
    if (QAbstractButton* download = buttonOf(page, QStringLiteral("Download"))) download->click();
    // Finishing the most recent job as failed makes the row show the failure message without any
    // network access.
    if (const auto& job = services.models.lastJob())
        job->finish(ModelDownloadJob::Outcome::failed,
                    QStringLiteral("The download stopped: the server closed the connection before the file was complete."));
    settleLayouts(page, context);
}

// Clicks Save on a sheet whose term is empty, then resizes it so that whatever the sheet shows in
// response fits the capture.
void saveAsShown(QWidget& sheet, SceneContext& context) {
    if (QAbstractButton* save = buttonOf(sheet, QStringLiteral("Save"))) save->click();
    sheet.adjustSize();
    settleLayouts(sheet, context);
}

}  // namespace

GALLERY_SCENE("settings-formatting", [](SceneContext& c) { return buildFormatting(c); }, settleLayouts);
// With no download in progress, failFormatterDownload can start one from the Download button and
// then fail it.
GALLERY_SCENE("settings-formatting-download-failed",
              [](SceneContext& c) { return buildFormatting(c, {.downloading = false}); }, failFormatterDownload);
GALLERY_SCENE("settings-formatting-off", [](SceneContext& c) { return buildFormatting(c, {.postProcessing = false}); },
              settleLayouts);
GALLERY_SCENE("settings-formatting-empty-dictionary",
              [](SceneContext& c) { return buildFormatting(c, {.dictionary = false}); }, settleLayouts);
GALLERY_SCENE("dictionary-sheet", [](SceneContext&) {
    return buildDictionarySheet(entry("kubernetes", "Kubernetes", PersonalDictionaryCategory::technicalTerms));
}, settleLayouts);
GALLERY_SCENE("dictionary-sheet-invalid", [](SceneContext&) {
    return buildDictionarySheet(entry("", "Kubernetes", PersonalDictionaryCategory::technicalTerms));
}, saveAsShown);

}  // namespace sorvano::gallery
