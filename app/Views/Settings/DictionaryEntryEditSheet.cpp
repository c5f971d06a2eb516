/*
 * Builds a fixed-width form, fills it from the stored entry, and on Save trims and checks both
 * terms before passing a copy of the entry, with the form's values, to onSave. Any problem,
 * whether found here or returned by onSave, goes to the message line under the form. Cancel, and
 * every other path that reaches reject, only calls onCancel. The sheet keeps its starting entry
 * unchanged, so each Save starts again from that entry plus whatever the form shows.
 */
#include "Views/Settings/DictionaryEntryEditSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/FrostStyle.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {

DictionaryEntryEditSheet::DictionaryEntryEditSheet(PersonalDictionaryEntry entry, SaveHandler onSave,
                                                   std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), entry_(std::move(entry)), onSave_(std::move(onSave)), onCancel_(std::move(onCancel)) {
    setWindowTitle(QStringLiteral("Edit Dictionary Entry"));
    // Blocks input to the parent window and its ancestors only, not to the rest of the
    // application.
    setWindowModality(Qt::WindowModal);
    makeFrostHost(this);
    setFixedWidth(kWidth);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    auto* title = styledLabel(QStringLiteral("Edit Dictionary Entry"), TextStyle::headline, TextTone::primary, this);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);

    auto* form = new QFormLayout;
    original_ = labelledLineEdit(QStringLiteral("Original"), this);
    replacement_ = labelledLineEdit(QStringLiteral("Replacement"), this);
    category_ = dictionaryCategoryPicker(this);
    match_ = dictionaryMatchPicker(this);
    enabled_ = new QCheckBox(QStringLiteral("Enabled"), this);
    form->addRow(QStringLiteral("Original"), original_);
    form->addRow(QStringLiteral("Replacement"), replacement_);
    form->addRow(QStringLiteral("Category"), category_);
    form->addRow(QStringLiteral("Match"), match_);
    form->addRow(QString(), enabled_);
    column->addLayout(form);

    error_ = messageLine(this);
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Cancel must not become a default button, so Return in a field goes to Save, the default.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch();
    buttons->addWidget(save_);
    column->addLayout(buttons);
    // The button takes the same path as Escape and the close button, the overridden reject.
    connect(cancel_, &QPushButton::clicked, this, &DictionaryEntryEditSheet::reject);
    connect(save_, &QPushButton::clicked, this, &DictionaryEntryEditSheet::save);

    // What the sheet shows when it appears: the entry as stored.
    original_->setText(QString::fromStdString(entry_.original));
    replacement_->setText(QString::fromStdString(entry_.replacement));
    // Each picker's items carry the enum's int value as data; save reads that data back with the
    // matching casts, so the two must agree.
    selectData(category_, int(entry_.category));
    selectData(match_, int(entry_.matchType));
    enabled_->setChecked(entry_.isEnabled);
}

std::optional<QString> DictionaryEntryEditSheet::validationError() const {
    return shownMessage(error_);
}

void DictionaryEntryEditSheet::setValidationError(const std::optional<QString>& message) {
    showMessage(error_, message);
}

// QDialog::reject is not called, so the dialog stays open until its presenter closes it; with no
// onCancel nothing happens at all.
void DictionaryEntryEditSheet::reject() {
    if (onCancel_) onCancel_();
}

// The original is checked before the replacement, so only one message shows; "  teh  " becomes
// "teh", while "   " trims to empty and is refused.
void DictionaryEntryEditSheet::save() {
    const QString original = original_->text().trimmed();
    const QString replacement = replacement_->text().trimmed();
    if (original.isEmpty()) {
        setValidationError(QStringLiteral("Original term cannot be empty."));
        return;
    }
    if (replacement.isEmpty()) {
        setValidationError(QStringLiteral("Replacement term cannot be empty."));
        return;
    }
    // An earlier message is cleared before the handler runs, so only a new refusal shows one.
    setValidationError(std::nullopt);
    // Copied so the id and any field the form does not show carry over unchanged.
    PersonalDictionaryEntry edited = entry_;
    edited.original = original.toStdString();
    edited.replacement = replacement.toStdString();
    edited.category = PersonalDictionaryCategory(category_->currentData().toInt());
    edited.matchType = PersonalDictionaryMatchType(match_->currentData().toInt());
    edited.isEnabled = enabled_->isChecked();
    // Without a handler the edit is dropped after checking, and the sheet stays open.
    if (!onSave_) return;
    // A refusal leaves the sheet open with what was typed.
    if (auto problem = onSave_(edited)) setValidationError(problem);
}

}  // namespace sorvano
