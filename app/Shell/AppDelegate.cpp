#include "app/Shell/AppDelegate.hpp"

#include "Coordinator/AppCoordinator.hpp"
#include "Coordinator/AppState.hpp"
#include "Coordinator/FormatterAvailabilityProvider.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Models/ModelManager.hpp"
#include "Observability/ObservabilityService.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Services/PermissionManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "Views/FileChooser.hpp"
#include "Views/MenuBarView.hpp"
#include "Views/Settings/SettingsView.hpp"
#include "Views/Settings/SettingsWindow.hpp"
#include "Views/Setup/OnboardingWindowController.hpp"
#include "Views/TranscriptionHistoryView.hpp"
#include "Views/TranscriptionOverlayController.hpp"
#include "app/Diagnostics/CrashReporterBridge.hpp"
#include "app/Shell/AppVersion.hpp"
#include "app/Shell/UpdateControllers.hpp"
#include "Services/UpdaterManager.hpp"

namespace sorvano {
namespace {

/// "<what>: <reason> (<the failed step with its path>)": a failure reads "cannot write <path>: <reason>",
/// and a line cut short must still show why, not only where.
std::string reasonFirst(const std::string& what, const std::string& failure) {
    const size_t colon = failure.rfind(": ");
    if (colon == std::string::npos || colon + 2 >= failure.size()) return what + ": " + failure;
    return what + ": " + failure.substr(colon + 2) + " (" + failure.substr(0, colon) + ")";
}

}  // namespace

AppDelegate::AppDelegate(std::shared_ptr<UserDefaults> defaults, EnvironmentMap environment,
                         AppDelegateOptions options, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), environment_(std::move(environment)) {
    appState_ = std::make_shared<AppState>();
    settingsManager_ = std::make_shared<SettingsManager>(defaults_, environment_);
    ModelManagerOptions modelOptions;
    modelOptions.environment = environment_;
    // The hub's own variable for a mirror of it (or a hub on this machine).
    if (auto endpoint = environmentValue(environment_, "HF_ENDPOINT"); endpoint && !endpoint->empty())
        modelOptions.hubBaseURL = *endpoint;
    if (options.adjustModelManager) options.adjustModelManager(modelOptions);
    modelManager_ = std::make_shared<ModelManager>(std::move(modelOptions), QtMainThreadExecutor::shared());
    modelManager_->followFolderChanges();
    formatterAvailability_ = std::make_shared<FormatterAvailabilityProvider>(environment_, modelManager_->formatterModels());
    onboardingWindowController_ = std::make_unique<OnboardingWindowController>(defaults_, formatterAvailability_);
    historyStore_ = std::make_shared<TranscriptionHistoryStore>(applicationDataDirectory(environment_), kHistoryLimit);
    historyStore_->followFileChanges();
    fallbackVocabularyStore_ = sharedStore<CustomVocabularyStore>(*defaults_, kVocabularyKey);
    fallbackProfileManager_ = sharedStore<AppProfileManager>(*defaults_, kProfilesKey);
    updaterManager_ = std::make_unique<UpdaterManager>([this](UpdaterDelegate& delegate) {
        return makeUpdateController(delegate, defaults_, AppVersion::version());
    });
    watchStorage();
}

AppDelegate::~AppDelegate() {
    defaults_->setWriteFailureHandler({});
    delete controlPaneWindowController_.data();
    delete settingsWindowController_.data();
}

std::optional<std::string> AppDelegate::storageProblem() const {
    if (settingsStorageProblem_) return settingsStorageProblem_;
    if (historyStorageProblem_) return historyStorageProblem_;
    return diagnosticsStorageProblem_;
}

void AppDelegate::watchStorage() {
    // Settings and history that are not being saved are told on the panel, once, until saving works
    // again; the store's log line alone would go unseen.
    auto show = [this] { appState_->setStorageErrorMessage(storageProblem()); };
    if (auto failure = defaults_->readFailure())
        settingsStorageProblem_ = reasonFirst("Settings could not be read", *failure);
    if (auto failure = historyStore_->loadFailure())
        historyStorageProblem_ = reasonFirst("History could not be read", *failure);
    show();
    // Settings are written on whichever thread changes them; the message is shown on this one.
    auto onThisThread = std::make_shared<QtMainThreadExecutor>(this);
    defaults_->setWriteFailureHandler([this, onThisThread, show](const std::optional<std::string>& failure) {
        onThisThread->post([this, failure, show] {
            settingsStorageProblem_ =
                failure ? std::optional(reasonFirst("Settings could not be saved", *failure)) : std::nullopt;
            show();
        });
    });
    connect(historyStore_.get(), &TranscriptionHistoryStore::saveFailureChanged, this,
            [this, show](const std::optional<std::string>& failure) {
                historyStorageProblem_ =
                    failure ? std::optional(reasonFirst("History could not be saved", *failure)) : std::nullopt;
                show();
            });
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    const std::string version = AppVersion::version();
    const std::string build = AppVersion::buildNumber();
    const auto storePath = applicationDataDirectory(environment_) / "observability.sqlite3";
    try {
        observabilityStore_ = std::make_shared<ObservabilityStore>(storePath);
        try {
            observabilityStore_->applyRetention(kRetentionDays, kRetentionEvents);
        } catch (const std::exception&) {
        }
    } catch (const std::exception& error) {
        // Events then live in memory only; the application works without the store, and a crash
        // report of the last run waits on disk for a launch that can store it.
        observabilityStore_.reset();
        Log::error("Shell", std::string("Cannot open the diagnostics store: ") + error.what());
        diagnosticsStorageProblem_ = reasonFirst("Diagnostics could not be stored", error.what());
        appState_->setStorageErrorMessage(storageProblem());
    }
    auto context = [version, build] { return DeviceContext::current(version, build); };
    observabilityService_ = std::make_shared<ObservabilityService>(kBreadcrumbCapacity, observabilityStore_, context);
    crashReporterBridge_ = std::make_shared<CrashReporterBridge>(observabilityService_, observabilityStore_, version,
                                                                 build, environment_);
    crashReporterBridge_->configure();

    auto hotkeys = std::make_shared<HotkeyManager>();
    auto textInjection = TextInjectionService::create(std::make_shared<FrontmostAppDetector>());
    std::weak_ptr<SettingsManager> settings = settingsManager_;
    auto overlay = std::make_shared<TranscriptionOverlayController>([settings] {
        auto live = settings.lock();
        return live ? live->overlayPosition() : OverlayPosition::top;
    });
    auto permissions = std::make_shared<PermissionManager>();

    AppCoordinator::Dependencies dependencies;
    dependencies.appState = appState_;
    dependencies.settingsManager = settingsManager_;
    dependencies.modelManager = modelManager_;
    // The pipeline loads from the folders the model manager installs into, by this run's environment.
    dependencies.pathResolver = std::make_shared<ModelPathResolver>(modelManager_->searchPlaces());
    dependencies.historyStore = historyStore_;
    dependencies.hotkeyManager = std::move(hotkeys);
    dependencies.textInjectionService = std::move(textInjection);
    dependencies.overlayPresenter = std::move(overlay);
    dependencies.frontmostAppDetector = std::make_shared<FrontmostAppDetector>();
    dependencies.observability = observabilityService_;
    dependencies.observabilityStore = observabilityStore_;
    dependencies.permissionManager = std::move(permissions);
    dependencies.sessionTimeoutSeconds = kSessionTimeoutSeconds;
    dependencies.runtimeEnvironment = environment_;
    dependencies.runtimeUserDefaults = defaults_;
    coordinator_ = std::make_unique<AppCoordinator>(std::move(dependencies));
    coordinator_->start();
    // A speech model copied into the models folder by hand is taken up as a downloaded one is,
    // without a restart; the coordinator does nothing while a pipeline runs or is being built.
    connect(modelManager_.get(), &ModelManaging::installedModelIdsChanged, this, [this] {
        if (coordinator_) coordinator_->initializePipelineIfNeeded();
    });

    // Last: the first-run setup window, unless the setup was finished and the speech model is there.
    QPointer<AppDelegate> self(this);
    onboardingWindowController_->showIfNeeded(appState_, coordinator_->permissionManager(), modelManager_,
                                              settingsManager_, [self] {
                                                  if (self && self->coordinator_)
                                                      self->coordinator_->initializePipelineIfNeeded();
                                              });
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    if (coordinator_) coordinator_->shutdown();
    if (observabilityStore_) {
        try {
            observabilityStore_->applyRetention(kRetentionDays, kRetentionEvents);
        } catch (const std::exception&) {
        }
    }
    // The last dictations reach history.json before the process ends, not a second later.
    saveHistoryBeforeTheEnd(*historyStore_);
}

void AppDelegate::applicationLostDisplay() {
    // Also in the middle of an orderly end, whose wait the display's end cut short: the coordinator
    // finishes what is in flight without the event loop.
    terminated_ = true;
    if (coordinator_) coordinator_->finishAfterLosingTheDisplay();
    saveHistoryBeforeTheEnd(*historyStore_);
}

std::shared_ptr<CustomVocabularyStore> AppDelegate::vocabularyStore() const {
    if (coordinator_ && coordinator_->vocabularyStore()) return coordinator_->vocabularyStore();
    return fallbackVocabularyStore_;
}

std::shared_ptr<AppProfileManager> AppDelegate::profileManager() const {
    if (coordinator_ && coordinator_->appProfileManager()) return coordinator_->appProfileManager();
    return fallbackProfileManager_;
}

void AppDelegate::openMicrophoneSettings() {
    if (coordinator_) coordinator_->permissionManager()->openMicrophoneSettings();
}

void AppDelegate::showControlWindow() {
    ControlPaneTab tab =
        controlPaneWindowController_ ? controlPaneWindowController_->selection().tab() : ControlPaneTab::settings;
    showControlPane(tab);
}

SettingsServices AppDelegate::settingsServices() const {
    SettingsServices services;
    services.settingsManager = settingsManager_.get();
    services.modelManager = modelManager_.get();
    services.formatterAvailability = formatterAvailability_.get();
    services.updaterManager = updaterManager_.get();
    services.vocabularyStore = vocabularyStore();
    services.appProfileManager = profileManager();
    services.observabilityStore = observabilityStore_;
    services.userDefaults = defaults_;
    // Reports name this build as `sorvano --version` does.
    services.diagnosticsOptions.deviceContext = [] {
        return DeviceContext::current(AppVersion::version(), AppVersion::buildNumber());
    };
    return services;
}

void AppDelegate::showSettingsScene() {
    if (!settingsWindowController_) settingsWindowController_ = new SettingsWindowController(settingsServices(), this);
    settingsWindowController_->showWindow();
}

void AppDelegate::showControlPane(ControlPaneTab tab) {
    if (!controlPaneWindowController_) {
        ControlPanePages pages;
        pages.history = [this] { return new TranscriptionHistoryView(*historyStore_, DialogFileChooser::shared()); };
        pages.settings = [this] { return new SettingsView(settingsServices()); };
        controlPaneWindowController_ = new ControlPaneWindowController(std::move(pages));
    }
    controlPaneWindowController_->showWindow(tab);
}

QWidget* AppDelegate::makeMenuBarPanel() {
    auto panel = std::make_shared<QPointer<MenuBarView>>();
    // The panel is a popup over everything: it steps aside for the window it opens.
    auto thenClose = [panel](std::function<void()> action) {
        return [panel, action = std::move(action)] {
            action();
            if (*panel) (*panel)->close();
        };
    };
    MenuBarActions actions;
    actions.onShowHistory = thenClose([this] { showHistoryWindow(); });
    actions.onShowSettings = thenClose([this] { showSettingsWindow(); });
    actions.onOpenMicrophoneSettings = [this] { openMicrophoneSettings(); };
    actions.onQuit = [this] { emit quitRequested(); };
    *panel = new MenuBarView(*appState_, *settingsManager_, *updaterManager_, std::move(actions));
    stepAsideForRecordings(*panel);
    return *panel;
}

void AppDelegate::stepAsideForRecordings(QWidget* popup) {
    // The text then reaches the window that has the focus.
    connect(appState_.get(), &AppState::pipelineStateChanged, popup, [popup](PipelineState state) {
        if (state == PipelineState::capturing || state == PipelineState::speechDetected) popup->close();
    });
}

}  // namespace sorvano
