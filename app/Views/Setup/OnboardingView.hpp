#pragma once
// The first-run setup window: a welcome, the two permissions, the speech model and the AI-formatting
// model, and "Get Started", which can be pressed once both models are in place. It acts only through
// the services it is given and shows what they publish.
//
// Showing the window starts the permission poll and the downloads; closing it, by "Get Started" or
// by its close button, stops the poll and cancels what is still downloading.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace sorvano {

class AnimationClock;
class AppState;
class FormatterAutoDownloadSection;
class FormatterAvailabilityProviding;
class ModelDownloadJob;
class ModelDownloadSection;
class ModelManaging;
class PermissionManager;
class PermissionRow;
class SettingsManager;
class SetupPermissions;

struct OnboardingViewOptions {
    /// The clock of the permission poll and the progress copy (the system's when null).
    AnimationClock* clock = nullptr;
    /// Answers whether the local model engine can run the formatter model; may be null.
    std::shared_ptr<FormatterAvailabilityProviding> formatterAvailability;
    /// Brings the window to the front (restored, raised and activated when empty).
    std::function<void()> activate;
};

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    using Options = OnboardingViewOptions;

    OnboardingView(std::shared_ptr<AppState> appState, std::shared_ptr<ModelManaging> modelManager,
                   std::shared_ptr<PermissionManager> permissionManager,
                   std::shared_ptr<SettingsManager> settingsManager, std::function<void()> onComplete,
                   Options options = {}, QWidget* parent = nullptr);
    ~OnboardingView() override;

    /// The installed formatter models include the default one.
    bool formatterModelReady() const;
    /// The line under "Get Started".
    QString captionText() const;
    bool isOnScreen() const { return onScreen_; }

    SetupPermissions& permissions() const { return *permissions_; }
    PermissionRow* microphoneRow() const { return microphoneRow_; }
    PermissionRow* accessibilityRow() const { return accessibilityRow_; }
    QLabel* blockedMicrophoneNote() const { return microphoneNote_; }
    ModelDownloadSection* speechSection() const { return speechSection_; }
    FormatterAutoDownloadSection* formatterSection() const { return formatterSection_; }
    QPushButton* getStartedButton() const { return getStarted_; }
    QLabel* captionLabel() const { return caption_; }
    bool hasFormatterTask() const { return formatterJob_ != nullptr; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void appeared();
    void disappeared();
    void startFormatterDownload();
    void formatterFinished(const ModelDownloadJob* job, int outcome, const QString& errorText);
    void getStarted();
    void refresh();
    void refreshOnce();
    std::optional<std::string> engineUnavailableReason(const std::string& modelId) const;

    std::shared_ptr<AppState> appState_;
    std::shared_ptr<ModelManaging> modelManager_;
    std::shared_ptr<PermissionManager> permissionManager_;
    std::shared_ptr<SettingsManager> settingsManager_;
    std::function<void()> onComplete_;
    std::shared_ptr<FormatterAvailabilityProviding> formatterAvailability_;
    AnimationClock& clock_;
    std::function<void()> activate_;

    std::shared_ptr<ModelDownloadJob> formatterJob_;
    std::optional<QString> formatterDownloadError_;
    bool onScreen_ = false;
    bool formatterSectionOnScreen_ = false;
    bool refreshing_ = false;
    bool refreshAgain_ = false;

    SetupPermissions* permissions_;
    PermissionRow* microphoneRow_;
    PermissionRow* accessibilityRow_;
    QLabel* microphoneNote_;
    ModelDownloadSection* speechSection_;
    FormatterAutoDownloadSection* formatterSection_;
    QPushButton* getStarted_;
    QLabel* caption_;
};

}  // namespace sorvano
