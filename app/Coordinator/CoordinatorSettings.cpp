// Applying settings changes to the running system.
#include <memory>
#include <thread>

#include "Coordinator/AppCoordinator.hpp"
#include "Coordinator/CoordinatorState.hpp"
#include "Models/ModelManaging.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

/// Connects a setting's change signal to `reaction`, dropping a value equal to the last one seen. The
/// current value is seen at subscription: it is delivered at once unless `skipFirst`.
template <typename T, typename Signal, typename Getter>
void subscribe(QObject* context, SettingsManager* settings, Signal signal, Getter current, bool skipFirst,
               std::function<void(const T&)> reaction) {
    // The last value seen is shared between the immediate delivery and the connected lambda, and
    // it is read at subscription. A signal repeating the stored value is therefore dropped: with
    // skipFirst set and the setting still false, a later false never reaches the reaction, and
    // only a change to true does.
    auto last = std::make_shared<T>((settings->*current)());
    if (!skipFirst) reaction(*last);
    // The connection lives only as long as `context`; once that object is destroyed, Qt removes
    // it.
    QObject::connect(settings, signal, context, [last, reaction](const T& value) {
        // The stored value is updated before the reaction runs. A reaction that writes the same
        // value back into the settings, making them signal again, is therefore dropped here
        // instead of recursing.
        if (value == *last) return;
        *last = value;
        reaction(value);
    });
}

// Turns a flag into the text used in breadcrumb tags.
std::string switchText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Without a settings manager nothing is subscribed. Subscriptions with skipFirst false apply the
// stored setting at once, so the coordinator starts from the saved values. All connections use
// cancellables_ as context, so destroying it disconnects them, and the QPointer lets each reaction
// find the coordinator gone.
void AppCoordinator::subscribeToSettingsChanges() {
    if (!settingsManager_) return;
    SettingsManager* s = settingsManager_.get();
    QObject* context = cancellables_.get();
    QPointer<AppCoordinator> self(this);
    // Turns a reaction into a handler that ignores the signal's value and runs only once the
    // coordinator exists and has started. A change that arrives before start is still recorded as
    // seen by subscribe, so repeating the same value after start does nothing.
    auto whenStarted = [self](std::function<void(AppCoordinator&)> reaction) {
        return [self, reaction](const auto&) {
            if (self && self->hasStarted_) reaction(*self);
        };
    };

    // Each setter returns early when the app state already holds the value, so the delivery at
    // subscription costs nothing when the state matches.
    subscribe<bool>(context, s, &SettingsManager::streamingEnabledChanged, &SettingsManager::streamingEnabled, false,
                    [self](bool v) { if (self) self->setStreamingEnabled(v); });
    subscribe<bool>(context, s, &SettingsManager::postProcessingEnabledChanged, &SettingsManager::postProcessingEnabled,
                    false, [self](bool v) { if (self) self->setPostProcessingEnabled(v); });
    subscribe<bool>(context, s, &SettingsManager::aiFormattingEnabledChanged, &SettingsManager::aiFormattingEnabled,
                    false, [self](bool v) { if (self) self->setAIFormattingEnabled(v); });
    subscribe<TextFormattingMode>(context, s, &SettingsManager::selectedFormattingModeChanged,
                                  &SettingsManager::selectedFormattingMode, false,
                                  [self](TextFormattingMode v) { if (self) self->setFormattingMode(v); });
    // Only a TextPostProcessor takes this setting; any other post-processor never sees it.
    subscribe<bool>(context, s, &SettingsManager::voiceCommandsEnabledChanged, &SettingsManager::voiceCommandsEnabled,
                    false, [self](bool v) {
                        if (!self) return;
                        if (auto p = std::dynamic_pointer_cast<TextPostProcessor>(self->textPostProcessor_))
                            p->setVoiceCommandsEnabled(v);
                    });
    subscribe<std::optional<std::string>>(context, s, &SettingsManager::selectedFormatterModelIdChanged,
                                          &SettingsManager::selectedFormatterModelId, false,
                                          [self](const std::optional<std::string>& id) {
                                              if (self) self->handleFormatterModelChange(id);
                                          });
    // Applied at subscription as well. Before start this only stores the hotkey mode, because the
    // hotkey is set up only once started.
    subscribe<DictationMode>(context, s, &SettingsManager::dictationModeChanged, &SettingsManager::dictationMode, false,
                             [self](DictationMode v) { if (self) self->handleDictationModeChange(v); });

    // The hot key as a pair, from the one signal that carries both members.
    {
        // The key code and modifiers are compared together, so a change to either one counts and
        // an identical pair is dropped.
        auto last = std::make_shared<std::pair<uint32_t, uint64_t>>(s->hotkeyKeyCode(), s->hotkeyModifiers());
        auto react = [self] {
            if (!self || !self->hasStarted_) return;
            // Unregistering forgets the key's state without calling back: a recording left running
            // would never see its release.
            self->endRecordingAsReleased();
            self->hotkeyManager_->unregister();
            self->setupHotkey();
        };
        // Runs once at subscription, but it does nothing until the coordinator has started.
        react();
        QObject::connect(s, &SettingsManager::hotkeyChanged, context, [last, react](uint32_t keyCode, uint64_t modifiers) {
            const std::pair<uint32_t, uint64_t> pair{keyCode, modifiers};
            if (pair == *last) return;
            *last = pair;
            react();
        });
    }

    // The starting value is skipped. The reaction reads the model id back from the settings
    // manager instead of taking the signal's value.
    subscribe<std::string>(context, s, &SettingsManager::selectedModelIdChanged, &SettingsManager::selectedModelId, true,
                           whenStarted([](AppCoordinator& c) { c.handleSelectedModelChange(c.settingsManager_->selectedModelId()); }));
    // Capturing by reference is fine because each call runs before this function returns. Each
    // integer setting that changes, once started, asks for a reconfiguration under its own reason.
    auto rebuildOn = [&](auto signal, auto getter, const char* reason) {
        subscribe<int64_t>(context, s, signal, getter, true,
                           whenStarted([reason](AppCoordinator& c) { c.requestReconfiguration(reason); }));
    };
    rebuildOn(&SettingsManager::streamingChunkSizeChanged, &SettingsManager::streamingChunkSize,
              "capture chunk size changed");
    rebuildOn(&SettingsManager::streamingChunkDurationMsChanged, &SettingsManager::streamingChunkDurationMs,
              "streaming chunk duration changed");
    rebuildOn(&SettingsManager::streamingLeftContextMsChanged, &SettingsManager::streamingLeftContextMs,
              "streaming left context changed");
    rebuildOn(&SettingsManager::streamingRightLookaheadMsChanged, &SettingsManager::streamingRightLookaheadMs,
              "streaming right lookahead changed");
    rebuildOn(&SettingsManager::streamingMaxUpdateHzChanged, &SettingsManager::streamingMaxUpdateHz,
              "streaming update-rate cap changed");
    rebuildOn(&SettingsManager::susurraUpdateIntervalMsChanged, &SettingsManager::susurraUpdateIntervalMs,
              "Susurra update interval changed");
    // Applied at once, so debug logging follows the saved setting from subscription on.
    subscribe<bool>(context, s, &SettingsManager::debugLoggingEnabledChanged, &SettingsManager::debugLoggingEnabled,
                    false, [](bool v) { DebugLog::setEnabled(v); });
    // The starting position is skipped. Only a presenter that implements OverlayPanelRebuilding
    // has its panel invalidated; any other presenter ignores the change.
    subscribe<OverlayPosition>(context, s, &SettingsManager::overlayPositionChanged, &SettingsManager::overlayPosition,
                               true, [self](OverlayPosition) {
                                   if (!self) return;
                                   if (auto panel = std::dynamic_pointer_cast<OverlayPanelRebuilding>(self->overlayPresenter_))
                                       panel->invalidatePanel();
                               });
}

// The old value is taken before the state changes, for the breadcrumb. The value is written back
// to the settings manager and the runtime defaults, and the pipeline is rebuilt only after start.
void AppCoordinator::setStreamingEnabled(bool value) {
    if (appState_->streamingEnabled() == value) return;
    const bool old = appState_->streamingEnabled();
    appState_->setStreamingEnabled(value);
    updateErrorContext();
    breadcrumb(Breadcrumb::Category::settings, Breadcrumb::Level::info, "Streaming setting changed",
               ObservabilityTags{{"from", switchText(old)}, {"to", switchText(value)}});
    if (settingsManager_) settingsManager_->setStreamingEnabled(value);
    runtimeUserDefaults_->set("sorvano.streaming.enabled", value);
    if (hasStarted_) requestReconfiguration("streaming mode changed");
}

// Same order as for streaming, but it needs no rebuild: the post-processor is switched directly
// and the status text says which way.
void AppCoordinator::setPostProcessingEnabled(bool value) {
    if (appState_->postProcessingEnabled() == value) return;
    const bool old = appState_->postProcessingEnabled();
    appState_->setPostProcessingEnabled(value);
    breadcrumb(Breadcrumb::Category::settings, Breadcrumb::Level::info, "Post-processing setting changed",
               ObservabilityTags{{"from", switchText(old)}, {"to", switchText(value)}});
    if (settingsManager_) settingsManager_->setPostProcessingEnabled(value);
    textPostProcessor_->setEnabled(value);
    appState_->setPostProcessingStatus(value ? "Post-processing enabled" : "Post-processing disabled");
}

// Same pattern: the state, then a breadcrumb, then the settings, then the post-processor, then the
// status text.
void AppCoordinator::setAIFormattingEnabled(bool value) {
    if (appState_->aiFormattingEnabled() == value) return;
    const bool old = appState_->aiFormattingEnabled();
    appState_->setAiFormattingEnabled(value);
    breadcrumb(Breadcrumb::Category::settings, Breadcrumb::Level::info, "AI formatting setting changed",
               ObservabilityTags{{"from", switchText(old)}, {"to", switchText(value)}});
    if (settingsManager_) settingsManager_->setAiFormattingEnabled(value);
    textPostProcessor_->setAIFormattingEnabled(value);
    appState_->setPostProcessingStatus(value ? "AI formatting enabled" : "AI formatting disabled");
}

// The breadcrumb records the modes' raw values, while the status shows the display name.
void AppCoordinator::setFormattingMode(TextFormattingMode mode) {
    if (appState_->selectedFormattingMode() == mode) return;
    const TextFormattingMode old = appState_->selectedFormattingMode();
    appState_->setSelectedFormattingMode(mode);
    breadcrumb(Breadcrumb::Category::settings, Breadcrumb::Level::info, "Formatting mode changed",
               ObservabilityTags{{"from", std::string(rawValue(old))}, {"to", std::string(rawValue(mode))}});
    if (settingsManager_) settingsManager_->setSelectedFormattingMode(mode);
    textPostProcessor_->setSelectedMode(mode);
    appState_->setPostProcessingStatus("Mode: " + std::string(displayName(mode)));
}

// An unchanged id does nothing. When the post-processor is not a TextPostProcessor, it returns
// before recording the id, so a later call with the same id is tried again.
void AppCoordinator::handleFormatterModelChange(const std::optional<std::string>& modelId) {
    if (modelId == aiFormatterModelId_) return;
    // A post-processor given from outside chooses its own formatter.
    auto processor = std::dynamic_pointer_cast<TextPostProcessor>(textPostProcessor_);
    if (!processor) return;
    aiFormatterModelId_ = modelId;
    // Each change takes a new generation, and a build that finishes after a newer change is
    // discarded. For example, choose A (1) then B (2): if A's build lands last, 1 ≠ 2 and it is
    // dropped.
    const uint64_t generation = ++aiFormatterGeneration_;
    const std::optional<std::string> hubModelId = formatterHubModelId(modelId);
    // The environment and executor are copied, so the worker thread reads no coordinator members.
    const EnvironmentMap environment = runtimeEnvironment_;
    auto executor = mainExecutor_;
    QPointer<AppCoordinator> self(this);
    // Choosing the engine may run the interpreter to look for its module.
    std::thread([=] {
        std::shared_ptr<AIFormatter> formatter = buildAIFormatter(hubModelId, environment);
        executor->post([=]() mutable {
            // Back on the main executor, the formatter is installed only if the coordinator still
            // exists and no newer change came in.
            if (!self || generation != self->aiFormatterGeneration_) return;
            std::shared_ptr<AIFormatter> replaced = processor->setAIFormatter(std::move(formatter));
            // Its warm-up may still run a child process, which its release ends and waits for.
            std::thread([replaced = std::move(replaced)] {}).detach();
            self->breadcrumb(Breadcrumb::Category::settings, Breadcrumb::Level::info, "AI formatter model changed",
                             ObservabilityTags{{"to", modelId.value_or("none")}});
            // No model is announced as the empty string.
            emit self->aiFormatterChanged(QString::fromStdString(modelId.value_or(std::string())));
        });
    }).detach();
}

// Any recording is ended and the hotkey unregistered before the mode changes, since unregistering
// would otherwise lose the key's release. The auto VAD mode falls back to push-to-talk and reports
// that it is not available yet.
void AppCoordinator::handleDictationModeChange(DictationMode mode) {
    endRecordingAsReleased();
    hotkeyManager_->unregister();
    switch (mode) {
    case DictationMode::toggle:
        hotkeyManager_->mode = HotkeyMode::toggle;
        break;
    case DictationMode::autoVAD:
        hotkeyManager_->mode = HotkeyMode::pushToTalk;
        appState_->setErrorMessage(std::string(coordinator::autoVADComingSoon));
        break;
    default:
        hotkeyManager_->mode = HotkeyMode::pushToTalk;
        break;
    }
    // Before start only the mode is stored.
    if (hasStarted_) setupHotkey();
}

// Nothing happens when the pipeline already runs this model. Without a model manager the model
// counts as unavailable. The default model is judged by its files, any other model by
// installation.
void AppCoordinator::handleSelectedModelChange(const std::string& modelId) {
    if (activePipelineModelId_ && *activePipelineModelId_ == modelId) return;
    bool available = false;
    if (modelManager_)
        available = modelId == coordinator::defaultModelId ? modelManager_->areDefaultModelFilesAvailable()
                                                            : modelManager_->isModelInstalled(modelId);
    if (available) {
        appState_->setModelsAvailable(true);
        requestReconfiguration("model selection changed");
        return;
    }
    // The error and the availability flag change only while a pipeline exists or models were
    // marked available.
    invalidatePipelineSetup();
    if (!pipeline_) appState_->setSpeechModelUsable(false);
    if (pipeline_ || appState_->modelsAvailable()) {
        appState_->setErrorMessage(std::string(coordinator::selectedModelNotInstalled));
        appState_->setModelsAvailable(false);
    }
}

}  // namespace sorvano
