/*
 * Builds the Hotkey settings page and keeps it in step with the settings. The recorder's
 * keyCaptured signal hands the key code and modifier word to setHotkey in one call, and the reset
 * button sends the pair (0, 0) the same way. showSettings reads the display string and the mode
 * back from the settings. It runs once at construction and again on every hotkeyChanged or
 * hotkeyModeChanged, so a change made on another page, such as the mode on the General page, shows
 * here as well.
 */
#include "Views/Settings/HotkeySettingsTab.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Views/FrostTheme.hpp"
#include "Views/Settings/HotkeyRecorder.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano {

HotkeySettingsTab::HotkeySettingsTab(SettingsManager& settings, QWidget* parent)
    : FrostContentBackground(parent), settings_(settings) {
    setAccessibleName(QStringLiteral("Hotkey"));
    auto* content = new QWidget;
    auto* column = groupedFormColumn(content);

    auto* hotkey = new GroupedFormSection(QStringLiteral("Hotkey"), content);
    // The section's rows layout sits on its card widget, and the label, glass and buttons are
    // parented to that card so they draw inside it.
    QWidget* card = hotkey->rows()->parentWidget();
    auto* currentRow = new QHBoxLayout;
    auto* currentLabel = new QLabel(QStringLiteral("Current hotkey:"), card);
    auto* glass = new FrostGlass(card);
    auto* glassLayout = new QHBoxLayout(glass);
    glassLayout->setContentsMargins(8, 4, 8, 4);
    current_ = new QLabel(glass);
    current_->setObjectName(QStringLiteral("current-hotkey"));
    current_->setFont(FrostFont::monospaced(current_->font()));
    // The current key can be selected and copied but not edited.
    current_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    current_->setAccessibleName(QStringLiteral("Current hotkey"));
    // The buddy ties the caption to the value label for keyboard navigation.
    currentLabel->setBuddy(current_);
    glassLayout->addWidget(current_);
    currentRow->addWidget(currentLabel);
    currentRow->addWidget(glass);
    currentRow->addStretch();
    hotkey->addRow(currentRow);

    recorder_ = new HotkeyRecorder(card);
    hotkey->addRow(recorder_);
    reset_ = new QPushButton(QStringLiteral("Reset to Default (Shift + Caps Lock)"), card);
    reset_->setFont(FrostFont::caption(reset_->font()));
    reset_->setAutoDefault(false);
    auto* resetRow = new QHBoxLayout;
    resetRow->addWidget(reset_);
    resetRow->addStretch();
    hotkey->addRow(resetRow);
    column->addWidget(hotkey);

    auto* behaviour = new GroupedFormSection(QStringLiteral("Hotkey Behavior"), content);
    behaviour_ = styledLabel(QString(), TextStyle::caption, TextTone::secondary, behaviour);
    behaviour_->setWordWrap(true);
    behaviour->rows()->addWidget(behaviour_);
    auto* note = styledLabel(QStringLiteral("Change hotkey behavior via Dictation Mode in General settings."),
                             TextStyle::caption2, TextTone::secondary, behaviour);
    note->setWordWrap(true);
    behaviour->rows()->addWidget(note);
    column->addWidget(behaviour);
    column->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pageScrollArea(content, this));
    // Filled before the connections are made, so the page shows the stored key and mode from the
    // first paint.
    showSettings();

    connect(recorder_, &HotkeyRecorder::keyCaptured, this,
            [this](uint32_t keyCode, uint64_t modifiers) { settings_.setHotkey(keyCode, modifiers); });
    // Reset goes through the same setHotkey call as a captured key, so the page updates through
    // hotkeyChanged like any other change.
    connect(reset_, &QPushButton::clicked, this, [this] { settings_.setHotkey(0, 0); });
    connect(&settings_, &SettingsManager::hotkeyChanged, this, &HotkeySettingsTab::showSettings);
    connect(&settings_, &SettingsManager::hotkeyModeChanged, this, &HotkeySettingsTab::showSettings);
}

void HotkeySettingsTab::showSettings() {
    current_->setText(QString::fromStdString(settings_.hotkeyDisplayString()));
    // Any mode other than toggle gets the hold-to-record text.
    behaviour_->setText(settings_.hotkeyMode() == HotkeyMode::toggle
                            ? QStringLiteral("Press key to start, press again to stop.")
                            : QStringLiteral("Hold key to record, release to stop."));
}

}  // namespace sorvano
