#pragma once
// Editors the settings sheets and pages share: text fields named for assistive technology, and pickers
// over the post-processing enumerations (each item carries its case as int data, in declaration order).

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QString>

namespace sorvano {

/// A text field whose accessible name and placeholder are its title.
QLineEdit* labelledLineEdit(const QString& title, QWidget* parent);

QComboBox* dictionaryCategoryPicker(QWidget* parent);
QComboBox* dictionaryMatchPicker(QWidget* parent);
QComboBox* formattingModePicker(QWidget* parent);
QComboBox* profileTonePicker(QWidget* parent);
QComboBox* profileCapitalizationPicker(QWidget* parent);
QComboBox* profilePunctuationPicker(QWidget* parent);

/// Makes the item carrying `value` current.
void selectData(QComboBox* picker, int value);

/// A stepper that keeps to its steps: a typed value is moved to the nearest step within the range
/// when it is committed, and the arrows move from any value to the next step, so every value it
/// writes is one the arrows could reach from the bottom of the range.
class SteppedSpinBox final : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

    /// The value of the form low + n * step, within low...high, nearest to `value` (halves go up).
    static int nearestStep(int value, int low, int high, int step);

    void stepBy(int steps) override;

protected:
    int valueFromText(const QString& text) const override;
};

}  // namespace sorvano
