/*
 * Builds the General settings page: check boxes for login launch, sound and automatic update
 * checks, a Check for Updates button, and radio groups for dictation mode and overlay position.
 * Clicks go to `SettingsManager`, the updater or the login item service. Change signals from
 * `SettingsManager` and the updater refresh every control through `showSettings`. The
 * launch-at-login setting is matched to the login item service's real state each time the page is
 * shown, and is set back when a change to the login item fails.
 */
#include "Views/Settings/GeneralSettingsTab.hpp"

#include <array>

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Services/UpdaterManager.hpp"
#include "Shared/Logger.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "app/Settings/SettingsManager.hpp"
#include "Views/QtText.hpp"

namespace sorvano {
namespace {

// The Auto (VAD) caption goes with its radio button, which the constructor disables.
QString modeCaptionText(DictationMode mode) {
    switch (mode) {
        case DictationMode::pushToTalk: return QStringLiteral("Hold the hotkey to record, release to stop.");
        case DictationMode::toggle: return QStringLiteral("Press the hotkey to start, press again to stop.");
        case DictationMode::autoVAD: return QStringLiteral("Coming soon. Auto (VAD) currently falls back to Push to Talk.");
    }
    // Reached only for a value outside the listed cases; it gives an empty caption.
    return {};
}

/// A labelled column of radio buttons, one per case, each carrying the case as its id.
template <typename Case, size_t N>
QButtonGroup* radioGroup(const QString& title, const std::array<Case, N>& cases, GroupedFormSection* section,
                         QWidget* owner) {
    // Widgets are parented to the section's card, the parent of its rows layout, while the button
    // group belongs to `owner`.
    QWidget* card = section->rows()->parentWidget();
    auto* group = new QButtonGroup(owner);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(title, card);
    row->addWidget(label, 0, Qt::AlignTop);
    row->addStretch();
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    for (Case value : cases) {
        auto* button = new QRadioButton(qtext(displayName(value)), card);
        button->setAccessibleDescription(title);
        // The enum value is the button id, so `idClicked` and `button(int(value))` convert
        // directly between buttons and cases.
        group->addButton(button, int(value));
        column->addWidget(button);
    }
    // `value(0)` gives null for an empty case list, and the label then has no buddy.
    label->setBuddy(group->buttons().value(0));
    row->addLayout(column);
    section->addRow(row);
    return group;
}

}  // namespace

GeneralSettingsTab::GeneralSettingsTab(SettingsManager& settings, UpdaterManager& updater,
                                       std::shared_ptr<LoginItemService> loginItem, QWidget* parent)
    : FrostContentBackground(parent), settings_(settings), updater_(updater), loginItem_(std::move(loginItem)) {
    setAccessibleName(QStringLiteral("General"));
    auto* content = new QWidget;
    auto* column = groupedFormColumn(content);

    auto* startup = new GroupedFormSection(QStringLiteral("Startup"), content);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at login"), startup);
    startup->addRow(launchAtLogin_);
    column->addWidget(startup);

    auto* sound = new GroupedFormSection(QStringLiteral("Sound"), content);
    soundEffects_ = new QCheckBox(QStringLiteral("Sound effects"), sound);
    sound->addRow(soundEffects_);
    column->addWidget(sound);

    auto* updates = new GroupedFormSection(QStringLiteral("Updates"), content);
    automaticUpdates_ = new QCheckBox(QStringLiteral("Automatically check for updates"), updates);
    updates->addRow(automaticUpdates_);
    checkNow_ = new QPushButton(QStringLiteral("Check for Updates..."), updates);
    checkNow_->setAutoDefault(false);
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(checkNow_);
    checkRow->addStretch();
    updates->addRow(checkRow);
    column->addWidget(updates);

    auto* mode = new GroupedFormSection(QStringLiteral("Dictation Mode"), content);
    modes_ = radioGroup(QStringLiteral("Mode"), allDictationModes(), mode, this);
    // Auto (VAD) stays visible but cannot be clicked; if it is the stored mode, `showSettings`
    // still checks it.
    modes_->button(int(DictationMode::autoVAD))->setEnabled(false);
    // Starts empty; `showSettings` fills it with the caption for the stored mode.
    modeCaption_ = styledLabel(QString(), TextStyle::caption, TextTone::secondary, mode);
    modeCaption_->setWordWrap(true);
    mode->rows()->addWidget(modeCaption_);
    column->addWidget(mode);

    auto* display = new GroupedFormSection(QStringLiteral("Display"), content);
    positions_ = radioGroup(QStringLiteral("Overlay position"), allOverlayPositions(), display, this);
    auto* positionCaption = styledLabel(QStringLiteral("Choose where the recording overlay appears on screen."),
                                        TextStyle::caption, TextTone::secondary, display);
    positionCaption->setWordWrap(true);
    display->rows()->addWidget(positionCaption);
    column->addWidget(display);
    column->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pageScrollArea(content, this));
    // `clicked` and `idClicked` fire only on user interaction, so filling the controls here and in
    // later refreshes never calls the setters connected below.
    showSettings();

    // Only the user's click reaches the login item: corrections and imports of the setting do not.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        // The setting is written first; `updateLoginItem` sets it back to the last state read from
        // the service if the system change fails.
        settings_.setLaunchAtLogin(on);
        updateLoginItem(on);
    });
    connect(soundEffects_, &QCheckBox::clicked, this, [this](bool on) { settings_.setSoundEffectsEnabled(on); });
    connect(automaticUpdates_, &QCheckBox::clicked, this,
            [this](bool on) { updater_.setAutomaticallyChecksForUpdates(on); });
    connect(checkNow_, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(); });
    // The id is cast straight back to the enum value that `radioGroup` stored as the button id.
    connect(modes_, &QButtonGroup::idClicked, this, [this](int id) { settings_.setDictationMode(DictationMode(id)); });
    connect(positions_, &QButtonGroup::idClicked, this,
            [this](int id) { settings_.setOverlayPosition(OverlayPosition(id)); });
    // Each of these three signals refreshes the whole page.
    connect(&settings_, &SettingsManager::settingsChanged, this, &GeneralSettingsTab::showSettings);
    connect(&updater_, &UpdaterManager::canCheckForUpdatesChanged, this, &GeneralSettingsTab::showSettings);
    connect(&updater_, &UpdaterManager::automaticallyChecksForUpdatesChanged, this, &GeneralSettingsTab::showSettings);
}

void GeneralSettingsTab::showEvent(QShowEvent* event) {
    FrostContentBackground::showEvent(event);
    // The setting follows what the desktop will really do at the next login; anything else is shown
    // as it is stored (also a mode this platform does not offer) and written only when the user
    // changes it.
    loginItemEnabled_ = loginItem_->isEnabled();
    // Example: if the setting is stored as true but the login item reports off, the setting
    // becomes false before the check box is filled.
    if (settings_.launchAtLogin() != loginItemEnabled_) settings_.setLaunchAtLogin(loginItemEnabled_);
    showSettings();
}

void GeneralSettingsTab::updateLoginItem(bool enabled) {
    // On success the state is read back from the service rather than taken from the request.
    if (loginItem_->setEnabled(enabled)) {
        loginItemEnabled_ = loginItem_->isEnabled();
        return;
    }
    Log::error("Settings", "Login item update failed: " + loginItem_->lastError());
    // On failure the setting returns to the last state read from the login item service, so it
    // again matches what will happen at the next login.
    settings_.setLaunchAtLogin(loginItemEnabled_);
}

void GeneralSettingsTab::showSettings() {
    // The radio groups need no blocker: `setChecked` does not emit `idClicked`, the only group
    // signal connected.
    const QSignalBlocker a(launchAtLogin_), b(soundEffects_), c(automaticUpdates_);
    launchAtLogin_->setChecked(settings_.launchAtLogin());
    soundEffects_->setChecked(settings_.soundEffectsEnabled());
    automaticUpdates_->setChecked(updater_.automaticallyChecksForUpdates());
    checkNow_->setEnabled(updater_.canCheckForUpdates());
    // `button` returns null for an id with no button, and the checked state then stays as it was.
    if (auto* button = modes_->button(int(settings_.dictationMode()))) button->setChecked(true);
    if (auto* button = positions_->button(int(settings_.overlayPosition()))) button->setChecked(true);
    modeCaption_->setText(modeCaptionText(settings_.dictationMode()));
}

}  // namespace sorvano
