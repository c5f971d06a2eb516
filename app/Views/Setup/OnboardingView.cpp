/*
 * Builds the first-run setup page in a scroll area: permission rows, the speech model section, the
 * formatter section and Get Started. Every input (AppState, permission reads, formatter install
 * and progress, engine availability) triggers refresh, which rebuilds all displayed state. refresh
 * can loop when a pass starts work that signals again. appeared and disappeared bracket the time
 * on screen: they start and stop permission polling, re-read the disk and start or cancel
 * downloads. The formatter is prepared automatically each time its section comes into view. Get
 * Started is enabled only once both models are in place, and it turns AI formatting on before
 * calling onComplete.
 */
#include "Views/Setup/OnboardingView.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Coordinator/AppState.hpp"
#include "Models/FormatterAvailability.hpp"
#include "Models/ModelManaging.hpp"
#include "Services/PermissionManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Setup/FormatterAutoDownloadSection.hpp"
#include "Views/Setup/ModelDownloadSection.hpp"
#include "Views/Setup/PermissionRow.hpp"
#include "Views/Setup/SetupPermissions.hpp"
#include "Views/Setup/SetupWidgets.hpp"
#include "Views/WindowFront.hpp"

namespace sorvano {

using setup::Tone;
using setup::TextStyle;

namespace {

/// The platform's standard padding beside the sections.
constexpr int kSectionPadding = 16;

// The content is reparented into the box by the layout, so refreshOnce can reach this box through
// the content's parentWidget().
QWidget* padded(QWidget* content, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(kSectionPadding, 0, kSectionPadding, 0);
    layout->addWidget(content);
    return box;
}

/// The accent-filled button of the window's main action.
void makeProminent(QPushButton* button) {
    setProminent(button);
    QFont font = FrostFont::headline(button->font());
    button->setFont(font);
    const QFontMetrics metrics(font);
    // Example: a text 80 px wide with a font 16 px high gives a minimum size of 128 x 34.
    button->setMinimumSize(metrics.horizontalAdvance(button->text()) + 48, metrics.height() + 18);
}

}  // namespace

OnboardingView::OnboardingView(std::shared_ptr<AppState> appState, std::shared_ptr<ModelManaging> modelManager,
                               std::shared_ptr<PermissionManager> permissionManager,
                               std::shared_ptr<SettingsManager> settingsManager, std::function<void()> onComplete,
                               Options options, QWidget* parent)
    : QWidget(parent),
      appState_(std::move(appState)),
      modelManager_(std::move(modelManager)),
      permissionManager_(std::move(permissionManager)),
      settingsManager_(std::move(settingsManager)),
      onComplete_(std::move(onComplete)),
      formatterAvailability_(std::move(options.formatterAvailability)),
      clock_(options.clock ? *options.clock : AnimationClock::system()),
      activate_(std::move(options.activate)) {
    setObjectName(QStringLiteral("onboardingView"));
    // Without an injected activate, the permission poller raises this view's own window.
    if (!activate_) activate_ = [this] { bringToFront(*this); };
    permissions_ = new SetupPermissions(appState_, permissionManager_, clock_, [this] { activate_(); }, this);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("onboardingScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area follows the focus; it is no tab stop of its own.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // The content has no parent until scroll->setWidget takes it at the end.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("onboardingContent"));
    auto* column = new QVBoxLayout(content);
    column->setSpacing(20);
    column->setContentsMargins(30, 30, 30, 30);

    auto* title = setup::makeLabel(QStringLiteral("Welcome to Sorvano"), TextStyle::title, Tone::primary, content,
                                   "welcomeTitle");
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* intro = setup::makeLabel(
        QStringLiteral("Sorvano needs a couple of permissions and a speech recognition model to work."), TextStyle::body,
        Tone::secondary, content, "welcomeText");
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignHCenter);
    column->addWidget(intro);

    auto* permissionBlock = new QWidget(content);
    permissionBlock->setObjectName(QStringLiteral("permissionBlock"));
    auto* rows = new QVBoxLayout(permissionBlock);
    rows->setSpacing(12);
    rows->setContentsMargins(kSectionPadding, 0, kSectionPadding, 0);
    microphoneRow_ = new PermissionRow(QStringLiteral("Microphone"), QStringLiteral("Required to capture your speech"),
                                       appState_->hasMicrophonePermission(), permissions_->microphoneButtonTitle(),
                                       [this] { permissions_->requestMicrophone(); }, permissionBlock);
    microphoneRow_->setObjectName(QStringLiteral("microphoneRow"));
    accessibilityRow_ = new PermissionRow(
        QStringLiteral("Accessibility"), QStringLiteral("Required to type text into other apps"),
        appState_->hasAccessibilityPermission(), QStringLiteral("Grant"), [this] { permissions_->promptAccessibility(); },
        permissionBlock);
    accessibilityRow_->setObjectName(QStringLiteral("accessibilityRow"));
    rows->addWidget(microphoneRow_);
    rows->addWidget(accessibilityRow_);
    column->addWidget(permissionBlock);

    microphoneNote_ = setup::makeLabel(SetupPermissions::blockedMicrophoneNote(), TextStyle::caption, Tone::secondary,
                                       content, "blockedMicrophoneNote");
    microphoneNote_->setWordWrap(true);
    microphoneNote_->setAlignment(Qt::AlignHCenter);
    microphoneNote_->setContentsMargins(kSectionPadding, 0, kSectionPadding, 0);
    column->addWidget(microphoneNote_);

    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // The speech section gets the settings manager, so it follows the selected model rather than
    // only the default.
    speechSection_ = new ModelDownloadSection(appState_, modelManager_, settingsManager_, clock_, content);
    column->addWidget(padded(speechSection_, content));
    formatterSection_ = new FormatterAutoDownloadSection([this] { startFormatterDownload(); }, content);
    QWidget* formatterBox = padded(formatterSection_, content);
    column->addWidget(formatterBox);

    getStarted_ = new QPushButton(QStringLiteral("Get Started"), content);
    getStarted_->setObjectName(QStringLiteral("getStarted"));
    getStarted_->setAccessibleName(QStringLiteral("Get Started"));
    // Kept from becoming the default button, so Return does not press Get Started while it is
    // disabled.
    getStarted_->setAutoDefault(false);
    makeProminent(getStarted_);
    column->addWidget(getStarted_, 0, Qt::AlignHCenter);
    caption_ = setup::makeLabel(QString(), TextStyle::caption, Tone::secondary, content, "getStartedCaption");
    caption_->setWordWrap(true);
    caption_->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption_);
    column->addStretch();
    scroll->setWidget(content);

    connect(getStarted_, &QPushButton::clicked, this, [this] { getStarted(); });
    connect(appState_.get(), &AppState::stateChanged, this, [this] { refresh(); });
    connect(permissions_, &SetupPermissions::permissionsRead, this, [this] { refresh(); });
    connect(modelManager_.get(), &ModelManaging::installedFormatterModelIdsChanged, this, [this] { refresh(); });
    connect(modelManager_.get(), &ModelManaging::formatterDownloadProgressChanged, this, [this] { refresh(); });
    if (formatterAvailability_)
        connect(formatterAvailability_.get(), &FormatterAvailabilityProviding::formatterAvailabilityChanged, this,
                [this] { refresh(); });
    // Sets the formatter's visibility before the first refresh; refreshOnce keeps setting it from
    // then on.
    formatterBox->setVisible(appState_->modelsAvailable());
    refresh();
}

OnboardingView::~OnboardingView() {
    // The job may outlive the view, so its finished signal is cut off; the job itself is not
    // cancelled here.
    if (formatterJob_) disconnect(formatterJob_.get(), nullptr, this, nullptr);
}

bool OnboardingView::formatterModelReady() const {
    // Ready means the installed formatter ids contain the default formatter's id; another
    // installed formatter does not count.
    return modelManager_->installedFormatterModelIds().count(modelManager_->defaultFormatterModelId()) > 0;
}

QString OnboardingView::captionText() const {
    // The caption is checked in order: speech model missing, then formatter ready, then formatter
    // failed, then still preparing.
    if (!appState_->modelsAvailable()) return QStringLiteral("Download the speech model to get started.");
    if (formatterModelReady()) return QStringLiteral("You can always change permissions and models later from Settings.");
    if (formatterDownloadError_) return QStringLiteral("Retry AI formatting setup to continue.");
    return QStringLiteral("Finishing AI formatting setup before you continue.");
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Coming back from the dock or another desktop is not a new appearance.
    if (!event->spontaneous() && !onScreen_) appeared();
}

void OnboardingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Only a non-spontaneous hide counts as leaving, matching the check in showEvent.
    if (!event->spontaneous() && onScreen_) disappeared();
}

void OnboardingView::closeEvent(QCloseEvent* event) {
    // The close button ends the setup for this run like any other disappearance: no poll pulling the
    // window forward, no download going on unseen. The setup stays unfinished for the next launch.
    if (onScreen_) disappeared();
    QWidget::closeEvent(event);
}

void OnboardingView::appeared() {
    onScreen_ = true;
    // Polling starts before the reads below, so permission changes are picked up while the window
    // is open.
    permissions_->startPolling();
    // A model copied in by hand since launch counts.
    modelManager_->refreshInstalledModels();
    // Availability is set before the speech section's appeared, which checks it to decide on its
    // automatic download.
    appState_->setModelsAvailable(modelManager_->areModelFilesAvailable(speechSection_->modelId()));
    modelManager_->refreshInstalledFormatterModels();
    speechSection_->appeared();
    refresh();
}

void OnboardingView::disappeared() {
    onScreen_ = false;
    // Clearing this lets the formatter's automatic preparation start again on the next appearance.
    formatterSectionOnScreen_ = false;
    permissions_->stopPolling();
    // The model id is read while the speech job is still held; cancelTask keeps the job, and the
    // manager is then asked to cancel that model.
    const std::string speechModel = speechSection_->downloadingModelId();
    speechSection_->cancelTask();
    if (formatterJob_) formatterJob_->cancel();
    modelManager_->cancelDownload(speechModel);
    speechSection_->disappeared();
}

void OnboardingView::startFormatterDownload() {
    const std::string modelId = modelManager_->defaultFormatterModelId();
    // Clearing the error first means refresh shows preparation rather than the old failure.
    formatterDownloadError_.reset();
    if (formatterJob_) {
        // The replaced job's later outcome must not reach formatterFinished.
        disconnect(formatterJob_.get(), nullptr, this, nullptr);
        formatterJob_->cancel();
    }
    formatterJob_ = modelManager_->startFormatterDownload(modelId);
    const ModelDownloadJob* job = formatterJob_.get();
    connect(job, &ModelDownloadJob::finished, this,
            [this, job](ModelDownloadJob::Outcome outcome, const QString& errorText) {
                formatterFinished(job, int(outcome), errorText);
            });
    refresh();
}

void OnboardingView::formatterFinished(const ModelDownloadJob* job, int outcome, const QString& errorText) {
    if (job != formatterJob_.get()) return;
    // Only a failure leaves an error; success is read from the installed ids, and a cancel leaves
    // nothing.
    if (ModelDownloadJob::Outcome(outcome) == ModelDownloadJob::Outcome::failed) formatterDownloadError_ = errorText;
    formatterJob_.reset();
    refresh();
}

void OnboardingView::getStarted() {
    // Downloads still running are cancelled, not awaited, before setup completes.
    speechSection_->cancelTask();
    if (formatterJob_) formatterJob_->cancel();
    // The settings are only switched on when the default formatter is installed; without a
    // settings manager, nothing is stored.
    if (formatterModelReady() && settingsManager_) {
        settingsManager_->setSelectedFormatterModelId(modelManager_->defaultFormatterModelId());
        settingsManager_->setAiFormattingEnabled(true);
        settingsManager_->setPostProcessingEnabled(true);
    }
    if (onComplete_) onComplete_();
}

std::optional<std::string> OnboardingView::engineUnavailableReason(const std::string& modelId) const {
    // A provider that is missing, that has no answer, or that answers available all give no
    // reason.
    if (!formatterAvailability_) return std::nullopt;
    auto answer = formatterAvailability_->formatterAvailability(modelId);
    if (!answer || answer->isAvailable) return std::nullopt;
    return answer->reason;
}

void OnboardingView::refresh() {
    // A refresh may start the formatter's preparation, whose published changes ask for another.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    refreshing_ = true;
    do {
        refreshAgain_ = false;
        refreshOnce();
    } while (refreshAgain_);
    refreshing_ = false;
}

void OnboardingView::refreshOnce() {
    microphoneRow_->setGranted(appState_->hasMicrophonePermission());
    microphoneRow_->setActionTitle(permissions_->microphoneButtonTitle());
    accessibilityRow_->setGranted(appState_->hasAccessibilityPermission());
    microphoneNote_->setVisible(permissions_->showsBlockedMicrophoneNote());

    const bool modelsAvailable = appState_->modelsAvailable();
    const bool ready = formatterModelReady();
    // This is the padded box from the constructor, so the padding is hidden along with the
    // section.
    QWidget* formatterBox = formatterSection_->parentWidget();
    formatterBox->setVisible(modelsAvailable);
    if (modelsAvailable) {
        const std::string modelId = modelManager_->defaultFormatterModelId();
        const auto& progress = modelManager_->formatterDownloadProgress();
        const auto entry = progress.find(modelId);
        FormatterAutoDownloadSection::State state;
        state.isReady = ready;
        state.downloadError = formatterDownloadError_;
        // Downloading means the manager holds a progress entry for the default formatter; with no
        // entry, progress shows 0.
        state.isDownloading = entry != progress.end();
        state.downloadProgress = state.isDownloading ? entry->second : 0;
        if (auto reason = engineUnavailableReason(modelId)) state.engineUnavailableReason = QString::fromStdString(*reason);
        formatterSection_->setState(state);
    }
    getStarted_->setEnabled(modelsAvailable && ready);
    caption_->setText(captionText());

    // The formatter model is prepared without a click as soon as its section is on screen.
    const bool sectionOnScreen = onScreen_ && modelsAvailable;
    // Only the change from not shown to shown starts a download. Example: after a failure, later
    // refreshes see no new appearance, so only Retry starts another.
    const bool sectionAppeared = sectionOnScreen && !formatterSectionOnScreen_;
    formatterSectionOnScreen_ = sectionOnScreen;
    if (sectionAppeared && !ready && !formatterJob_) startFormatterDownload();
}

}  // namespace sorvano
