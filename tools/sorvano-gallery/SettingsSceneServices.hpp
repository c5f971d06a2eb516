#pragma once
// Fixed services for the settings pages' scenes: settings in memory, a model service whose state is
// set by the scene, a formatter-availability answer, the stores over the same settings, an update
// checker answered by hand, a login item in a private folder and a fixed list of microphones.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Gallery.hpp"
#include "Models/FormatterAvailability.hpp"
#include "Models/ModelManaging.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "Shared/Clock.hpp"
#include "Services/LoginItemService.hpp"
#include "Services/ManualUpdateController.hpp"
#include "Services/UpdaterManager.hpp"
#include "Shared/UserDefaults.hpp"
#include "Views/FileChooser.hpp"
#include "Views/Settings/SettingsServices.hpp"
#include "Views/UrlOpener.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano::gallery {

/// A model service that never downloads: the scene sets what it shows, ends the downloads it starts and
/// may make deletions fail.
class StillModelService final : public ModelManaging {
public:
    StillModelService() {
        setAvailableModels(defaultModelRegistry());
        setFormatterModels(defaultFormatterModelRegistry());
    }
    using ModelManaging::setDownloadProgress;
    using ModelManaging::setFormatterDownloadProgress;
    using ModelManaging::setInstalledFormatterModelIds;
    using ModelManaging::setInstalledModelIds;
    std::string defaultFormatterModelId() const override { return "qwen3-0.6b-4bit"; }
    bool areDefaultModelFilesAvailable() const override { return true; }
    void refreshInstalledModels() override {}
    void refreshInstalledFormatterModels() override {}
    std::shared_ptr<ModelDownloadJob> startDownload(const std::string& id) override { return lastJob_ = idle(id); }
    std::shared_ptr<ModelDownloadJob> startFormatterDownload(const std::string& id) override {
        return lastJob_ = idle(id);
    }
    void cancelDownload(const std::string&) override {}
    void deleteModel(const std::string&) override {
        if (!deleteFailure_.empty()) throw std::runtime_error(deleteFailure_);
    }
    /// The download started last, for the scene to end.
    const std::shared_ptr<ModelDownloadJob>& lastJob() const { return lastJob_; }
    void failDeletesWith(std::string message) { deleteFailure_ = std::move(message); }
    void deleteFormatterModel(const std::string&) override {}
    std::optional<std::string> parakeetIntegrityIssue(const std::string&) const override { return std::nullopt; }

private:
    static std::shared_ptr<ModelDownloadJob> idle(const std::string& id) {
        return std::make_shared<ModelDownloadJob>(id, [] {});
    }
    std::shared_ptr<ModelDownloadJob> lastJob_;
    std::string deleteFailure_;
};

/// Answers every formatter model the same.
class StillFormatterAvailability final : public FormatterAvailabilityProviding {
public:
    explicit StillFormatterAvailability(FormatterAvailability answer) : answer_(std::move(answer)) {}
    std::optional<FormatterAvailability> formatterAvailability(const std::string&) override { return answer_; }

private:
    FormatterAvailability answer_;
};

/// Everything a settings page scene is built from, kept alive by the scene's context.
struct SettingsSceneServices {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    SettingsManager settings{defaults, EnvironmentMap{}};
    StillModelService models;
    std::shared_ptr<CustomVocabularyStore> vocabulary =
        std::make_shared<CustomVocabularyStore>(*defaults, CustomVocabularyStore::defaultKey);
    std::shared_ptr<AppProfileManager> profiles =
        std::make_shared<AppProfileManager>(*defaults, AppProfileManager::defaultKey);
    ScriptedFileChooser fileChooser;
    RecordingUrlOpener urlOpener;
    /// 13 Dec 2026 09:41:07 UTC: the "last refreshed" time of the diagnostics scenes.
    ManualClock clock{1'797'154'867.0};
    QTemporaryDir folder;
    UpdaterManager updater{[](UpdaterDelegate&) { return std::make_unique<ManualUpdateController>(true); }};
    std::shared_ptr<LoginItemService> loginItem = std::make_shared<LoginItemService>(
        EnvironmentMap{{"XDG_CONFIG_HOME", folder.path().toStdString()}}, "sorvano");

    /// What the settings window's hosts pass, over these services.
    SettingsServices windowServices() {
        SettingsServices made;
        made.settingsManager = &settings;
        made.modelManager = &models;
        made.updaterManager = &updater;
        made.vocabularyStore = vocabulary;
        made.appProfileManager = profiles;
        made.userDefaults = defaults;
        made.fileChooser = &fileChooser;
        made.urlOpener = &urlOpener;
        made.loginItem = loginItem;
        made.listAudioInputDevices = [] {
            return std::vector<AudioInputDevice>{{"alsa_input.usb-headset.mono", "USB Headset Microphone"},
                                                 {"alsa_input.pci.analog-stereo", "Built-in Audio Analog Stereo"}};
        };
        return made;
    }
};

/// The shown button under `root` with this accessible name or text.
inline QAbstractButton* buttonOf(const QWidget& root, const QString& name) {
    for (QAbstractButton* button : root.findChildren<QAbstractButton*>())
        if (button->accessibleName() == name || button->text() == name) return button;
    return nullptr;
}

/// Lays out what was added after the page's first layout (rows rebuilt from a service), as the event
/// loop would before the window is first painted.
inline void settleLayouts(QWidget&, SceneContext&) {
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

inline SettingsSceneServices& settingsServices(SceneContext& context) {
    auto services = std::make_shared<SettingsSceneServices>();
    context.keepAlive.push_back(services);
    return *services;
}

/// The settings window's page column: the window's 650 points less the 180-point sidebar.
inline constexpr int kSettingsPageWidth = 470;
inline constexpr int kSettingsPageHeight = 560;

}  // namespace sorvano::gallery
