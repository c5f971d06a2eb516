/*
 * Builds the tray panel's widgets once in the constructor, then keeps them in step with the app
 * state, the settings and the updater by re-reading all of them in refresh whenever any of their
 * change signals fires. build must run before the first refresh, because refresh writes through
 * the widget pointers that build stores. The audio level goes through refreshLevel alone, so
 * frequent level updates do not reset every text. Buttons and shortcuts only call the
 * MenuBarActions callbacks or the updater, and a top-level panel resizes itself after each refresh
 * to the height its layout needs at the fixed width.
 */
#include "Views/MenuBarView.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "Coordinator/AppState.hpp"
#include "Services/UpdaterManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "Views/ClampedLabel.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/StatusWidgets.hpp"

namespace sorvano {
namespace {

// Horizontal margin in pixels on both sides of the header, the level row, the content block and
// the footer, so their left edges line up.
constexpr int kSide = 14;

QString qText(const std::string& text) { return QString::fromStdString(text); }

// Only these two states count as recording; in any other state refreshLevel holds the bar at zero.
bool isRecording(PipelineState state) {
    return state == PipelineState::capturing || state == PipelineState::speechDetected;
}

/// A hairline between the panel's sections, inset 10 px on both sides.
class FrostDivider : public QWidget {
public:
    explicit FrostDivider(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("divider"));
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Dark appearance draws the mid tint at 15 % opacity; light appearance draws the deep tint at
    // 12 %.
    static QColor colour(bool dark) { return dark ? withOpacity(frostMid(), 0.15) : withOpacity(frostDeep(), 0.12); }

protected:
    void paintEvent(QPaintEvent*) override {
        // adjusted(10, 0, -10, 0) leaves 10 px clear at each end, so on the 280 px panel the line
        // is 260 px long.
        QPainter(this).fillRect(rect().adjusted(10, 0, -10, 0), colour(isDarkAppearance(this)));
    }
};

/// A button that is its text alone, at the very place the layout gives it, so it lines up with the
/// texts above it; underlined under the pointer, ringed when the keyboard's focus is on it.
class PlainTextButton final : public QToolButton {
public:
    using QToolButton::QToolButton;
    // Exactly as wide as the text's advance, with no padding, so the text starts at the same x as
    // the labels above it; the height is the font's line plus 2 px.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()), metrics.height() + 2};
    }
    // Returning the full size keeps the layout from squeezing the button narrower than its text.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // update() asks for a repaint so paintEvent sees the new underMouse() state and draws the
    // underline.
    void enterEvent(QEnterEvent* event) override {
        QToolButton::enterEvent(event);
        update();
    }
    // Repaints on leave as well, so the underline goes away when the pointer leaves.
    void leaveEvent(QEvent* event) override {
        QToolButton::leaveEvent(event);
        update();
    }
    // Paints the text alone in place of the tool button's own frame and icon. The pen uses the
    // palette's disabled colour when the button is disabled, and the underline appears only while
    // the button is both hovered and enabled.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QFont shown = font();
        shown.setUnderline(underMouse() && isEnabled());
        painter.setFont(shown);
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
        if (hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
            painter.setBrush(Qt::NoBrush);
            // The half-pixel inset places the 1 px antialiased stroke inside the widget's bounds;
            // the corners have a 3 px radius.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        }
    }
};

}  // namespace

// The three services are held by reference, so they must outlive the panel. build runs before any
// signal is connected, which means no refresh can reach a null widget pointer.
MenuBarView::MenuBarView(AppState& appState, SettingsManager& settingsManager, UpdaterManager& updaterManager,
                         MenuBarActions actions, AnimationClock* clock, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      settingsManager_(settingsManager),
      updaterManager_(updaterManager),
      actions_(std::move(actions)) {
    setObjectName(QStringLiteral("MenuBarPanel"));
    setWindowTitle(QStringLiteral("Sorvano panel"));
    setAccessibleName(QStringLiteral("Sorvano"));
    // The width is fixed at panelWidth, 280 px; sizeHint computes the height for this same width.
    setFixedWidth(panelWidth);
    setAutoFillBackground(true);
    // The panel itself takes the focus when it opens, so its shortcuts work at once without a focus
    // ring on the first button; Tab then walks the buttons.
    setFocusPolicy(Qt::StrongFocus);
    build(clock);

    // The level arrives many times a second while recording: it touches the bar alone.
    connect(&appState_, &AppState::audioLevelChanged, this, &MenuBarView::refreshLevel);
    // Apart from the level, every change re-reads the whole state. None of these signals'
    // arguments are used, so one lambda serves all of them.
    auto refreshAll = [this] { refresh(); };
    connect(&appState_, &AppState::pipelineStateChanged, this, refreshAll);
    connect(&appState_, &AppState::statusTextChanged, this, refreshAll);
    connect(&appState_, &AppState::lastTranscriptionChanged, this, refreshAll);
    connect(&appState_, &AppState::errorMessageChanged, this, refreshAll);
    connect(&appState_, &AppState::storageErrorMessageChanged, this, refreshAll);
    connect(&appState_, &AppState::hasMicrophonePermissionChanged, this, refreshAll);
    connect(&appState_, &AppState::activeProfileNameChanged, this, refreshAll);
    connect(&appState_, &AppState::selectedFormattingModeChanged, this, refreshAll);
    connect(&appState_, &AppState::effectiveFormattingModeChanged, this, refreshAll);
    connect(&appState_, &AppState::postProcessingStatusChanged, this, refreshAll);
    connect(&settingsManager_, &SettingsManager::hotkeyChanged, this, refreshAll);
    connect(&updaterManager_, &UpdaterManager::updateAvailableChanged, this, refreshAll);
    connect(&updaterManager_, &UpdaterManager::availableVersionChanged, this, refreshAll);
    // Fills the widgets from the current state, since no signal has fired yet.
    refresh();
}

MenuBarView::~MenuBarView() = default;

bool MenuBarView::offersMicrophoneSettings(const AppState& appState) {
    // Returns false when the permission is present or there is no dictation error. The storage
    // error is not consulted, so a storage message alone never shows the button.
    if (appState.hasMicrophonePermission() || !appState.errorMessage()) return false;
    return qText(*appState.errorMessage()).contains(QStringLiteral("microphone permission"), Qt::CaseInsensitive);
}

// Creates one footer tool button parented to the panel, using the caption font. It is icon-only
// when text is empty and shows the text beside the icon otherwise.
QToolButton* MenuBarView::footerButton(const char* name, const QString& text, const char* symbol, FrostInk ink) {
    auto* button = new QToolButton(this);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setFont(FrostFont::caption(font()));
    // The icon's side equals the caption font's line height, so a 13 px line gives a 13×13 icon
    // that sits level with the text.
    const int iconSize = QFontMetrics(button->font()).height();
    button->setIconSize(QSize(iconSize, iconSize));
    button->setText(text);
    button->setAccessibleName(text);
    button->setToolButtonStyle(text.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    button->setCursor(Qt::PointingHandCursor);
    // A symbol alone needs only to be seen; a text beside it must be read.
    setInk(button, ink, text.isEmpty() ? FrostContrast::graphic : FrostContrast::text);
    setInkedSymbol(button, symbol, iconSize);
    return button;
}

// Stacks the header, level row, content block and footer in one column with no spacing; every gap
// comes from margins or explicit spacing.
void MenuBarView::build(AnimationClock* clock) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: state dot, status, hot key.
    // The dot's glow room lies inside the 14 px margin and the 6 px gap, so the dot itself keeps them.
    auto* header = new QHBoxLayout;
    // The left margin is reduced by the indicator's glow room, so the visible dot still starts
    // kSide in. With a glow room of 4, the margin is 10 and the dot begins at 14 px.
    header->setContentsMargins(kSide - StatusIndicator::glowRoom, 12, kSide, 6);
    header->setSpacing(0);
    indicator_ = new StatusIndicator(appState_.pipelineState(), this);
    indicator_->setObjectName(QStringLiteral("statusIndicator"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("statusText"));
    status_->setTextFormat(Qt::PlainText);
    status_->setFont(FrostFont::headline(font()));
    hotkey_ = new FrostPill({}, this);
    hotkey_->setObjectName(QStringLiteral("hotkey"));
    header->addWidget(indicator_);
    // The glow also overlaps this gap, so the space between the dot and the status text stays 6
    // px.
    header->addSpacing(6 - StatusIndicator::glowRoom);
    header->addWidget(status_);
    header->addStretch(1);
    // Keeps at least 6 px between a long status and the hot key pill even when the stretch before
    // it shrinks to nothing.
    header->addSpacing(6);
    header->addWidget(hotkey_);
    column->addLayout(header);

    // Starts at level 0; refreshLevel feeds it a level only while recording.
    level_ = new AudioLevelView(0, clock, this);
    level_->setObjectName(QStringLiteral("level"));
    level_->setAccessibleName(tr("Input level"));
    auto* levelRow = new QHBoxLayout;
    levelRow->setContentsMargins(kSide, 0, kSide, 10);
    levelRow->addWidget(level_);
    column->addLayout(levelRow);

    // The content block: last transcription or error, badges, post-processing outcome.
    contentDivider_ = new FrostDivider(this);
    column->addWidget(contentDivider_);
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("content"));
    auto* block = new QVBoxLayout(content_);
    block->setContentsMargins(kSide, 10, kSide, 10);
    block->setSpacing(6);
    transcription_ = new ClampedLabel(3, content_);
    transcription_->setObjectName(QStringLiteral("lastTranscription"));
    transcription_->setFont(FrostFont::body(font()));
    setInk(transcription_, FrostInk::secondary);
    // Whole, however long: it says what became of the user's words and what to do.
    error_ = new ClampedLabel(ClampedLabel::allLines, content_);
    error_->setObjectName(QStringLiteral("error"));
    error_->setFont(FrostFont::caption(font()));
    setInk(error_, FrostInk::recording);
    // Visible only with an error that offersMicrophoneSettings accepts; refresh decides this each
    // time.
    microphone_ = new PlainTextButton(content_);
    microphone_->setObjectName(QStringLiteral("openMicrophoneSettings"));
    microphone_->setText(tr("Open Microphone Settings"));
    microphone_->setFont(FrostFont::caption2(font()));
    microphone_->setCursor(Qt::PointingHandCursor);
    setInk(microphone_, FrostInk::accent);
    connect(microphone_, &QToolButton::clicked, this, [this] {
        // With no onOpenMicrophoneSettings action, a click does nothing.
        if (actions_.onOpenMicrophoneSettings) actions_.onOpenMicrophoneSettings();
    });
    badges_ = new QWidget(content_);
    badges_->setObjectName(QStringLiteral("badges"));
    auto* badgeRow = new QHBoxLayout(badges_);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(6);
    // refresh hides the whole badge row when neither badge applies, so the row takes no space in
    // the block.
    profileBadge_ = new FrostBadge({}, frostAccent(), badges_);
    profileBadge_->setObjectName(QStringLiteral("profileBadge"));
    modeBadge_ = new FrostBadge({}, frostProcessing(), badges_);
    modeBadge_->setObjectName(QStringLiteral("modeBadge"));
    badgeRow->addWidget(profileBadge_);
    badgeRow->addWidget(modeBadge_);
    badgeRow->addStretch(1);
    postProcessing_ = new ClampedLabel(2, content_);
    postProcessing_->setObjectName(QStringLiteral("postProcessingStatus"));
    postProcessing_->setFont(FrostFont::caption2(font()));
    setInk(postProcessing_, FrostInk::secondary);
    block->addWidget(transcription_);
    block->addWidget(error_);
    // AlignLeft keeps the button at its size hint instead of stretching it across the block, so
    // the underline and the focus ring cover only the text.
    block->addWidget(microphone_, 0, Qt::AlignLeft);
    block->addWidget(badges_);
    block->addWidget(postProcessing_);
    column->addWidget(content_);

    column->addWidget(new FrostDivider(this));

    // Footer: History, Settings, then at the trailing edge the update notice and Quit.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(kSide, 10, kSide, 10);
    footer->setSpacing(0);
    auto* history = footerButton("history", tr("History"), "clock.arrow.circlepath", FrostInk::accent);
    auto* settings = footerButton("settings", tr("Settings"), "gearshape", FrostInk::accent);
    // Created without text; refresh gives it a version label when the updater knows one.
    update_ = footerButton("update", {}, "arrow.down.circle.fill", FrostInk::active);
    // footerButton chose graphic contrast because the text was empty at creation, but refresh may
    // later put a version beside the symbol.
    setInk(update_, FrostInk::active);  // it shows the version beside its symbol
    const QString updateHelp = tr("Update available — click to install");
    update_->setToolTip(updateHelp);
    update_->setAccessibleName(updateHelp);
    update_->setFont(FrostFont::caption2(font()));
    auto* quit = footerButton("quit", {}, "power", FrostInk::mid);
    quit->setToolTip(tr("Quit Sorvano"));
    quit->setAccessibleName(tr("Quit Sorvano"));
    footer->addWidget(history);
    footer->addSpacing(12);
    footer->addWidget(settings);
    footer->addStretch(1);
    footer->addWidget(update_);
    // A widget rather than addSpacing, so refresh can hide the gap together with the update button
    // and Quit then sits against the trailing margin.
    updateGap_ = new QWidget(this);
    updateGap_->setFixedSize(8, 1);
    footer->addWidget(updateGap_);
    footer->addWidget(quit);
    column->addLayout(footer);

    auto showSettings = [this] {
        if (actions_.onShowSettings) actions_.onShowSettings();
    };
    // Ends the event loop when no onQuit is given, so Quit and Ctrl+Q do something in either case.
    auto quitApplication = [this] {
        if (actions_.onQuit) {
            actions_.onQuit();
        } else {
            QCoreApplication::quit();
        }
    };
    connect(history, &QToolButton::clicked, this, [this] {
        if (actions_.onShowHistory) actions_.onShowHistory();
    });
    connect(settings, &QToolButton::clicked, this, showSettings);
    // Clicking the notice asks the updater to check for updates directly, without going through an
    // action callback.
    connect(update_, &QToolButton::clicked, &updaterManager_, &UpdaterManager::checkForUpdates);
    connect(quit, &QToolButton::clicked, this, quitApplication);
    auto* settingsKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    // WidgetWithChildrenShortcut makes Ctrl+, and Ctrl+Q work only while the panel or one of its
    // children has focus, which is why the panel takes focus itself.
    settingsKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(settingsKey, &QShortcut::activated, this, showSettings);
    auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(quitKey, &QShortcut::activated, this, quitApplication);

    // Tab moves from the microphone button through the footer, left to right; hidden buttons
    // cannot take focus and are skipped.
    setTabOrder(microphone_, history);
    setTabOrder(history, settings);
    setTabOrder(settings, update_);
    setTabOrder(update_, quit);
}

void MenuBarView::refreshLevel() {
    // Outside capturing and speechDetected the bar gets 0 whatever level is reported, so it drops
    // flat as soon as recording stops.
    level_->setLevel(isRecording(appState_.pipelineState()) ? appState_.audioLevel() : 0.0f);
}

void MenuBarView::refresh() {
    const PipelineState state = appState_.pipelineState();
    indicator_->setState(state);
    const QString status = qText(appState_.statusText());
    status_->setText(status);
    // The dot shows no text, so screen readers hear the status through the dot's accessible name.
    indicator_->setAccessibleName(status);
    hotkey_->setText(qText(settingsManager_.hotkeyDisplayString()));
    hotkey_->setAccessibleName(tr("Hot key %1").arg(hotkey_->text()));
    refreshLevel();

    // Settings or history that are not being saved stay in view beside whatever the dictation reports
    // (a lasting message such as a hot key that cannot be used would otherwise hide them for good).
    std::optional<std::string> error = appState_.storageErrorMessage();
    // Puts the storage error first and the dictation error second, joined by a newline: "A" and
    // "B" give "A\nB". Either one alone is shown alone, and with neither, error stays empty.
    if (const auto& dictation = appState_.errorMessage()) error = error ? *error + "\n" + *dictation : *dictation;
    // The block and its divider hide when there is neither a transcription nor an error, and the
    // badges and the post-processing line hide with them.
    const bool hasContent = !appState_.lastTranscription().empty() || error.has_value();
    contentDivider_->setVisible(hasContent);
    content_->setVisible(hasContent);
    transcription_->setText(qText(appState_.lastTranscription()));
    transcription_->setVisible(!appState_.lastTranscription().empty());
    // Cleared when there is no error, so a stale message cannot show again the next time the label
    // becomes visible.
    error_->setText(error ? qText(*error) : QString());
    error_->setVisible(error.has_value());
    microphone_->setVisible(error.has_value() && offersMicrophoneSettings(appState_));

    const auto& profile = appState_.activeProfileName();
    // A profile name that is present but empty counts as no profile.
    const bool showProfile = profile && !profile->empty();
    profileBadge_->setText(showProfile ? qText(*profile) : QString());
    profileBadge_->setVisible(showProfile);
    // The mode badge appears only when the effective mode differs from the selected one; its text
    // is set even while it is hidden.
    const bool showMode = appState_.effectiveFormattingMode() != appState_.selectedFormattingMode();
    modeBadge_->setText(qText(std::string(displayName(appState_.effectiveFormattingMode()))));
    modeBadge_->setVisible(showMode);
    badges_->setVisible(showProfile || showMode);
    postProcessing_->setText(qText(appState_.postProcessingStatus()));
    postProcessing_->setVisible(!appState_.postProcessingStatus().empty());

    const bool updateAvailable = updaterManager_.updateAvailable();
    // An empty version is no version: the notice is then the symbol alone, not a bare "v".
    const QString version = updaterManager_.availableVersion().value_or(QString());
    update_->setText(version.isEmpty() ? QString() : tr("v%1").arg(version));
    // The style follows the text, so a notice without a version has no empty text slot beside its
    // symbol.
    update_->setToolButtonStyle(version.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    update_->setVisible(updateAvailable);
    updateGap_->setVisible(updateAvailable);
    // Only a top-level panel resizes itself; inside another widget, the parent's layout decides
    // its size. adjustSize uses sizeHint, so a transcription that wraps to more lines makes the
    // window taller.
    if (isWindow()) adjustSize();
}

QSize MenuBarView::sizeHint() const {
    // The wrapped texts decide the height at the panel's one width.
    QLayout* column = layout();
    return {panelWidth, column->hasHeightForWidth() ? column->totalHeightForWidth(panelWidth) : column->sizeHint().height()};
}

}  // namespace sorvano
