#pragma once
// The application's shell: builds every long-lived object, wires them together once launching has
// finished, and winds them down in order when the application ends (quit, logout, SIGTERM, Ctrl-C).

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"
#include "app/Shell/ControlPane.hpp"

namespace sorvano {

class AppCoordinator;
class AppProfileManager;
class AppState;
class CrashReporterBridge;
class CustomVocabularyStore;
class FormatterAvailabilityProvider;
class ModelManager;
class ObservabilityService;
class ObservabilityStore;
class OnboardingWindowController;
class PermissionManager;
class SettingsManager;
class SettingsWindowController;
struct SettingsServices;
class TranscriptionHistoryStore;
class UpdaterManager;

struct ModelManagerOptions;

/// What a test may change of the application's own choices.
struct AppDelegateOptions {
    /// Adjusts the model manager's options (a test hub's catalogue, no pause between attempts).
    std::function<void(ModelManagerOptions&)> adjustModelManager;
};

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    static constexpr int kBreadcrumbCapacity = 100;
    static constexpr int kRetentionDays = 30;
    static constexpr int kRetentionEvents = 10000;
    static constexpr size_t kHistoryLimit = 5000;
    static constexpr double kSessionTimeoutSeconds = 30;
    static constexpr const char* kVocabularyKey = "sorvano.customVocabulary";
    static constexpr const char* kProfilesKey = "sorvano.appProfiles";

    /// Builds the objects that exist before launch: nothing listens, records or opens a file yet
    /// except the user-defaults store.
    AppDelegate(std::shared_ptr<UserDefaults> defaults, EnvironmentMap environment, AppDelegateOptions options = {},
                QObject* parent = nullptr);
    ~AppDelegate() override;

    /// Opens the event store (the application runs without it when it cannot), crash capture, then
    /// the dictation services: hot key, text insertion, overlay, permissions, and the coordinator,
    /// which starts at once. Runs once.
    void applicationDidFinishLaunching();
    /// Ends dictation, applies retention and writes pending history synchronously. Runs once.
    void applicationWillTerminate();

    /// The process is being ended under the application, the display already gone: finishes the
    /// dictation in flight into the history (the coordinator's finishAfterLosingTheDisplay), then
    /// writes the pending history synchronously, touching nothing that needs the display. Runs once,
    /// also in the middle of applicationWillTerminate.
    void applicationLostDisplay();

    /// The panel's microphone-settings action: the coordinator's permission manager opens the sound
    /// settings; nothing happens before launch.
    void openMicrophoneSettings();

    void showHistoryWindow() { showControlPane(ControlPaneTab::history); }
    void showSettingsWindow() { showControlPane(ControlPaneTab::settings); }
    /// The control window on its current page.
    void showControlWindow();
    /// The separate settings window (650 x 560), opening on General.
    void showSettingsScene();
    /// What the settings pages are given, as the two settings hosts pass it.
    SettingsServices settingsServices() const;

    /// The menu-bar panel's content for the tray (a new widget each time it opens).
    QWidget* makeMenuBarPanel();
    /// Closes the popup (the panel, the tray menu) as a recording starts: it has the keyboard while it
    /// is open, and a dictation's text goes to whoever has the keyboard.
    void stepAsideForRecordings(QWidget* popup);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    AppState& appState() { return *appState_; }
    SettingsManager& settingsManager() { return *settingsManager_; }
    TranscriptionHistoryStore& historyStore() { return *historyStore_; }
    UpdaterManager& updaterManager() { return *updaterManager_; }
    ModelManager& modelManager() { return *modelManager_; }
    const std::shared_ptr<ObservabilityStore>& observabilityStore() const { return observabilityStore_; }
    const std::shared_ptr<ObservabilityService>& observabilityService() const { return observabilityService_; }
    const std::shared_ptr<CrashReporterBridge>& crashReporterBridge() const { return crashReporterBridge_; }
    /// After launch.
    AppCoordinator* coordinator() const { return coordinator_.get(); }
    /// Whether the local model engine can run a formatter model; shared by the windows that say so.
    const std::shared_ptr<FormatterAvailabilityProvider>& formatterAvailability() const { return formatterAvailability_; }
    /// The first-run setup window's controller; launch ends with its showIfNeeded.
    OnboardingWindowController& onboardingWindowController() { return *onboardingWindowController_; }
    /// The dictionary and profiles the windows edit: the coordinator's once it has them, else the
    /// fallback; both come from the one shared object per key.
    std::shared_ptr<CustomVocabularyStore> vocabularyStore() const;
    std::shared_ptr<AppProfileManager> profileManager() const;
    ControlPaneWindowController* controlPaneWindowController() const { return controlPaneWindowController_; }

signals:
    /// The panel's Quit.
    void quitRequested();

private:
    void showControlPane(ControlPaneTab tab);
    void watchStorage();
    /// The first of the storage problems to show on the panel: settings, history, then diagnostics.
    std::optional<std::string> storageProblem() const;

    std::shared_ptr<UserDefaults> defaults_;
    EnvironmentMap environment_;
    std::shared_ptr<ObservabilityStore> observabilityStore_;
    std::shared_ptr<ObservabilityService> observabilityService_;
    std::shared_ptr<CrashReporterBridge> crashReporterBridge_;
    std::shared_ptr<AppState> appState_;
    std::shared_ptr<SettingsManager> settingsManager_;
    std::shared_ptr<ModelManager> modelManager_;
    std::shared_ptr<TranscriptionHistoryStore> historyStore_;
    std::shared_ptr<CustomVocabularyStore> fallbackVocabularyStore_;
    std::shared_ptr<AppProfileManager> fallbackProfileManager_;
    std::unique_ptr<UpdaterManager> updaterManager_;
    QPointer<ControlPaneWindowController> controlPaneWindowController_;
    QPointer<SettingsWindowController> settingsWindowController_;
    std::shared_ptr<FormatterAvailabilityProvider> formatterAvailability_;
    std::unique_ptr<OnboardingWindowController> onboardingWindowController_;
    // Declared after its collaborators: the coordinator goes before anything it uses.
    std::unique_ptr<AppCoordinator> coordinator_;
    bool launched_ = false;
    bool terminated_ = false;
    std::optional<std::string> settingsStorageProblem_;
    std::optional<std::string> historyStorageProblem_;
    std::optional<std::string> diagnosticsStorageProblem_;
};

}  // namespace sorvano
