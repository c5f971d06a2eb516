#pragma once
// The sheet in which one personal-dictionary entry is edited. It checks and trims the two terms and
// hands back the whole entry under its own id; it never writes to the dictionary and never closes
// itself: its presenter closes it from either callback, or answers a save with the reason it could
// not store the entry, which the sheet shows. Escape, the close button and "Cancel" all call onCancel.

#include <QDialog>
#include <functional>
#include <optional>

#include "PostProcessing/PersonalDictionary.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace sorvano {

class DictionaryEntryEditSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;

    /// onSave answers nothing when the entry was stored, else why not.
    using SaveHandler = std::function<std::optional<QString>(const PersonalDictionaryEntry&)>;

    DictionaryEntryEditSheet(PersonalDictionaryEntry entry, SaveHandler onSave, std::function<void()> onCancel,
                             QWidget* parent = nullptr);

    /// The red line under the form, or nothing.
    std::optional<QString> validationError() const;

    QLineEdit* originalField() const { return original_; }
    QLineEdit* replacementField() const { return replacement_; }
    QComboBox* categoryPicker() const { return category_; }
    QComboBox* matchPicker() const { return match_; }
    QCheckBox* enabledToggle() const { return enabled_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

private:
    void save();
    void setValidationError(const std::optional<QString>& message);

    PersonalDictionaryEntry entry_;
    SaveHandler onSave_;
    std::function<void()> onCancel_;
    QLineEdit* original_;
    QLineEdit* replacement_;
    QComboBox* category_;
    QComboBox* match_;
    QCheckBox* enabled_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* save_;
};

}  // namespace sorvano
